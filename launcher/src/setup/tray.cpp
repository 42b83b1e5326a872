#include "setup/tray.h"

#include <string>

#include "os/log.h"
#include "shell/shell.h"

namespace setup {
namespace {

void open_in_browser(shell::Shell& shell, const std::string& url) {
  if (auto opened = shell.open_url(url); !opened) {
    os::log_err("[KIVO] Failed to open " + url + ": " + opened.error());
  }
}

}  // namespace

void create_tray_icon(shell::Shell& shell, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string url = "http://localhost:" + port_text;
  shell::TrayIconSpec spec{
      .tooltip = "Wendra Server\nPort: " + port_text + "\n\nClick to open",
      .on_activate = [&shell, url] { open_in_browser(shell, url); },
      .menu = {{"Open in Browser", [&shell, url] { open_in_browser(shell, url); }},
               // The only way to stop the launcher short of killing it; the
               // exit handler then stops the backend.
               {"Quit Wendra Server", [&shell] { shell.request_exit(); }}},
  };
  if (auto created = shell.add_tray_icon(std::move(spec)); created) {
    os::log_out("[KIVO] Tray icon created successfully");
  } else {
    os::log_out("[KIVO] Tray icon error: Failed to create tray: " + created.error());
  }
}

}  // namespace setup
