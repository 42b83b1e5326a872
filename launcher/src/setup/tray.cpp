#include "setup/tray.h"

#include <string>

#include "app/manifest.h"
#include "os/log.h"
#include "backend/process_world.h"
#include "shell/shell.h"

namespace setup {
namespace {

bool backend_running(const app::BackendStatus& status) {
  return status.state == app::BackendStatus::State::Ready ||
         status.state == app::BackendStatus::State::Starting;
}

// The address of the backend as it is now: a restart may have moved it.
void open_in_browser(shell::Shell& shell) {
  const std::string url =
      "http://localhost:" + std::to_string(shell.state<app::AppState>().backend_port.get());
  if (auto opened = shell.open_url(url); !opened) {
    os::log_err("[KIVO] Failed to open " + url + ": " + opened.error());
  }
}

void restart_backend(shell::Shell& shell) {
  if (backend::Supervisor* supervisor = shell.state<backend::Lifecycle>().supervisor()) {
    supervisor->restart();
  }
}

// A dead address is no use to open: the log says why it is dead.
void activate(shell::Shell& shell) {
  if (backend_running(shell.state<app::AppState>().backend_status.get())) {
    open_in_browser(shell);
  } else {
    show_logs(shell);
  }
}

}  // namespace

std::string tray_tooltip(const app::BackendStatus& status, std::uint16_t port) {
  using State = app::BackendStatus::State;
  std::string what;
  switch (status.state) {
    case State::Starting:
    case State::Ready:
      return "Wendra Server\nPort: " + std::to_string(port) + "\n\nClick to open";
    case State::Stopped:
      what = "Stopped (" + status.message + ")";
      break;
    case State::Restarting:
      what = "Restarting...";
      break;
    case State::Failed:
      what = "Failed to start";
      break;
  }
  return "Wendra Server\n" + what + "\n\nClick to show logs";
}

void refresh_tray(shell::Shell& shell) {
  const app::AppState& state = shell.state<app::AppState>();
  shell.set_tray_tooltip(tray_tooltip(state.backend_status.get(), state.backend_port.get()));
}

void follow_backend_status(shell::Shell& shell) {
  refresh_tray(shell);
  app::AppState& state = shell.state<app::AppState>();
  // A logoff waits for the backend's graceful stop only while there is one.
  shell.set_session_end_reason(state.backend_running.get() ? kStoppingBackendReason : "");
  if (!state.open_when_ready) return;
  const auto now = state.backend_status.get().state;
  if (now == app::BackendStatus::State::Starting || now == app::BackendStatus::State::Restarting) {
    return;
  }
  state.open_when_ready = false;
  open_for_user(shell);
}

void open_for_user(shell::Shell& shell) {
  app::AppState& state = shell.state<app::AppState>();
  switch (state.backend_status.get().state) {
    case app::BackendStatus::State::Ready:
      open_in_browser(shell);
      break;
    // Its address would not answer yet.
    case app::BackendStatus::State::Starting:
    case app::BackendStatus::State::Restarting:
      state.open_when_ready = true;
      break;
    case app::BackendStatus::State::Failed:
    case app::BackendStatus::State::Stopped:
      show_logs(shell);
      break;
  }
}

void show_logs(shell::Shell& shell) {
  shell::Window* window = shell.window(app::kMainWindowLabel);
  if (window == nullptr) return;
  if (auto shown = window->show_for_reading(kLogWindowWidth, kLogWindowHeight); !shown) {
    os::log_err("[KIVO] Failed to show the logs: " + shown.error());
  }
}

void create_tray_icon(shell::Shell& shell, std::uint16_t port) {
  // Whatever the user does with the icon proves that it is shown, also when
  // a panel took it only after the start: from then on the log window is
  // opened from the icon, and closing it must not stop the server behind it.
  auto from_icon = [&shell](void (*action)(shell::Shell&)) {
    return [&shell, action] {
      if (shell::Window* window = shell.window(app::kMainWindowLabel)) {
        window->set_close_hides(true);
      }
      action(shell);
    };
  };
  shell::TrayIconSpec spec{
      .tooltip = tray_tooltip({app::BackendStatus::State::Ready, {}}, port),
      .on_activate = from_icon(&activate),
      .menu = {{"Open in Browser", from_icon(&open_in_browser)},
               {"Show Logs", from_icon(&show_logs)},
               {"Restart Server", from_icon(&restart_backend)},
               {"", nullptr},
               // The only way to stop the launcher short of killing it; the
               // exit handler then stops the backend.
               {"Quit Wendra Server", [&shell] { shell.request_exit(); }}},
  };
  if (auto created = shell.add_tray_icon(std::move(spec)); created) {
    os::log_out("[KIVO] Tray icon created successfully");
    if (shell::Window* window = shell.window(app::kMainWindowLabel)) window->set_close_hides(true);
  } else {
    os::log_out("[KIVO] Tray icon error: Failed to create tray: " + created.error());
  }
}

}  // namespace setup
