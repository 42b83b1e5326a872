#include "setup/tray.h"

#include <string>

#include "os/log.h"
#include "shell/app.h"

namespace setup {
namespace {

void open_in_browser(shell::App& app, const std::string& url) {
  if (auto opened = app.open_url(url); !opened) {
    os::log_err("[KIVO] Failed to open " + url + ": " + opened.error());
  }
}

}  // namespace

void create_tray_icon(shell::App& app, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string url = "http://localhost:" + port_text;
  shell::TrayIconSpec spec{
      .tooltip = "Wendra Server\nPort: " + port_text + "\n\nClick to open",
      .on_activate = [&app, url] { open_in_browser(app, url); },
      .menu = {{"Open in Browser", [&app, url] { open_in_browser(app, url); }},
               // The only way to stop the launcher short of killing it; the
               // exit handler then stops the backend.
               {"Quit Wendra Server", [&app] { app.request_exit(); }}},
  };
  if (auto created = app.add_tray_icon(std::move(spec)); created) {
    os::log_out("[KIVO] Tray icon created successfully");
  } else {
    os::log_out("[KIVO] Tray icon error: Failed to create tray: " + created.error());
  }
}

}  // namespace setup
