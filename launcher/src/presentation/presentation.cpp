#include "presentation/presentation.h"

#include <optional>
#include <string>
#include <utility>

#include "app/manifest.h"
#include "app/succession.h"
#include "backend/process_world.h"
#include "app/logs.h"
#include "os/log.h"
#include "shell/modules/notification_module.h"
#include "shell/shell.h"

namespace presentation {
namespace {

using Phase = app::BackendPhase;
using State = app::BackendStatus::State;

// Without a panel that shows the icon, the window is the only way to the
// launcher: said once in the log, and a notification's button shows it.
shell::NotificationAction no_tray_host_button(shell::Shell& shell) {
  app::logs_of(shell).launcher.out(
      "No panel shows tray icons here: starting Wendra Server again shows its window");
  return {"show", "Show Window", [&shell] { show_logs(shell); }};
}

// Without a panel that shows the icon, nothing shows that the server runs:
// the user is told once, where to find it and how to reach its window.
void say_no_tray_host(shell::Shell& shell, std::uint16_t port) {
  shell::send_desktop_notification(
      shell.manifest().product_name, "Wendra Server", no_tray_host_notice(port),
      // A desktop without a notification service loses only the notice,
      // as it loses the tray icon: said where the tray's failure is.
      [log = app::logs_of(shell).launcher](std::expected<void, std::string> shown) {
        if (!shown) log.out("No tray host notice: " + shown.error());
      },
      no_tray_host_button(shell));
}

// The first start of a new version tells the user why the server went
// away for a moment, in the one notification of the start.
void say_updated(shell::Shell& shell) {
  std::optional<shell::NotificationAction> show_window;
  if (!shell.tray_hosted()) show_window = no_tray_host_button(shell);
  shell::send_desktop_notification(
      shell.manifest().product_name, "Wendra Server", updated_notice(shell.manifest().version),
      [log = app::logs_of(shell).launcher](std::expected<void, std::string> shown) {
        if (!shown) log.out("Update notice: " + shown.error());
      },
      std::move(show_window));
}

// A dead address is no use to open: the log says why it is dead.
void activate(shell::Shell& shell) {
  const State now = shell.state<app::AppState>().backend.get().status.state;
  if (now == State::Ready || now == State::Starting) {
    [[maybe_unused]] auto opened = open_in_browser(shell);
  } else {
    show_logs(shell);
  }
}

// A backend reported failed whose port answered later is ready after all:
// the window no longer says that it failed, and when the first start was
// the one, the tray icon the setup would have made comes now.
void follow_late_ready(shell::Shell& shell, std::uint16_t port) {
  Shown& shown = shell.state<Shown>();
  shell::Window* window = shell.window(app::kMainWindowLabel);
  if (window != nullptr && std::exchange(shown.failure_shown, false)) {
    for (const shell::WindowSpec& spec : shell.manifest().windows) {
      if (spec.label != app::kMainWindowLabel) continue;
      [[maybe_unused]] auto titled = window->set_title(spec.title);
    }
  }
  if (!shown.icon_requested) create_tray_icon(shell, port);
}

}  // namespace

void follow_backend(shell::Shell& shell) {
  // The supervisor tells of a change on the thread that made it; the main
  // thread shows it.
  shell.state<app::AppState>().on_backend_change = [&shell](const app::BackendSnapshot& snapshot) {
    shell.post([&shell, snapshot] { show_backend(shell, snapshot); });
  };
}

void show_backend(shell::Shell& shell, const app::BackendSnapshot& snapshot) {
  Shown& shown = shell.state<Shown>();
  const app::BackendSnapshot before = std::exchange(shown.last, snapshot);
  shell.set_tray_tooltip(tray_tooltip(snapshot.status, snapshot.port));
  // A logoff waits for the backend's graceful stop only while there is one.
  shell.set_session_end_reason(snapshot.process_runs ? kStoppingBackendReason : "");
  if (shown.open_when_ready && snapshot.status.state != State::Starting &&
      snapshot.status.state != State::Restarting) {
    shown.open_when_ready = false;
    open_for_user(shell);
  }
  if (before.phase == snapshot.phase) return;
  switch (snapshot.phase) {
    case Phase::Watched:
    case Phase::Failed:
      // A watched backend that ends has failed already.
      if (snapshot.start > 1 && before.phase != Phase::Watched) {
        report_failure(shell, snapshot.status.message);
      }
      break;
    case Phase::Ready:
      if (before.phase == Phase::Watched) follow_late_ready(shell, snapshot.port);
      break;
    case Phase::GivenUp:
      shell::send_desktop_notification(shell.manifest().product_name, "Wendra Server",
                                       given_up_notice(snapshot), [](auto) {});
      break;
    default:
      break;
  }
}

// The one place a failed start is reported: on standard error, and in the
// title of the window, which is shown for it.
void report_failure(shell::Shell& shell, const std::string& message) {
  app::logs_of(shell).launcher.err("ERROR: " + message);
  shell::Window* window = shell.window(app::kMainWindowLabel);
  if (window == nullptr) return;
  // Neither outcome changes what comes next.
  [[maybe_unused]] auto shown = window->show();
  [[maybe_unused]] auto titled = window->set_title("Error: " + message);
  shell.state<Shown>().failure_shown = true;
}

shell::TrayTooltip tray_tooltip(const app::BackendStatus& status, std::uint16_t port) {
  std::string what;
  std::string click = "Click to show logs";
  switch (status.state) {
    case State::Starting:
    case State::Ready:
      what = "Port: " + std::to_string(port);
      click = "Click to open";
      break;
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
  return {.text = "Wendra Server\n" + what + "\n\n" + click, .title = "Wendra Server — " + what};
}

std::string no_tray_host_notice(std::uint16_t port) {
  return "Wendra Server is running at http://localhost:" + std::to_string(port) +
         ". Start it again from the menu to show its window.";
}

std::string updated_notice(std::string_view version) {
  return "Wendra Server was updated to version " + std::string(version) + " and restarted.";
}

std::string given_up_notice(const app::BackendSnapshot& snapshot) {
  return "Wendra Server stopped: the server ended " +
         std::to_string(backend::Supervisor::kStartsInARow) + " times in a row (" +
         snapshot.status.message + ")";
}

// The address of the backend as it is now: a restart may have moved it.
// Without a browser to open it in, the user still gets an answer: the
// window, which has the address and every other action.
std::expected<void, std::string> open_in_browser(shell::Shell& shell) {
  const std::uint16_t port = shell.state<app::AppState>().backend.get().port;
  auto* lifecycle = shell.states().try_get<backend::Lifecycle>();
  backend::Supervisor* supervisor = lifecycle != nullptr ? lifecycle->supervisor() : nullptr;
  const std::string url = supervisor != nullptr ? supervisor->address_to_open(port)
                                                : "http://localhost:" + std::to_string(port);
  if (auto opened = shell.open_url(url); !opened) {
    const std::string failure = "Failed to open " + url + ": " + opened.error();
    app::logs_of(shell).launcher.err(failure);
    show_logs(shell);
    return std::unexpected(failure);
  }
  return {};
}

std::expected<void, std::string> restart_backend(shell::Shell& shell) {
  backend::Supervisor* supervisor = shell.state<backend::Lifecycle>().supervisor();
  if (supervisor == nullptr) return std::unexpected("the server has not been started yet");
  return supervisor->restart();
}

std::expected<bool, std::string> start_at_login(shell::Shell& shell) {
  const LoginSwitch& setting = shell.state<Shown>().start_at_login;
  if (!setting.read) return std::unexpected("the launcher cannot tell how it starts at login");
  return setting.read();
}

std::expected<void, std::string> set_start_at_login(shell::Shell& shell, bool enabled) {
  const LoginSwitch& setting = shell.state<Shown>().start_at_login;
  if (!setting.write) return std::unexpected("the launcher cannot change how it starts at login");
  auto written = setting.write(enabled);
  // The menu's mark says what is stored, also when the change failed.
  shell.refresh_tray_menu();
  if (!written) {
    app::logs_of(shell).launcher.err("Failed to turn start at login " +
                                     std::string(enabled ? "on" : "off") + ": " + written.error());
    return written;
  }
  app::logs_of(shell).launcher.out(enabled ? "Start at login turned on"
                                           : "Start at login turned off");
  return {};
}

// The tray's check item acts on what is stored now, not on what its mark
// showed: the desktop's own settings may have changed it meanwhile.
void toggle_start_at_login(shell::Shell& shell) {
  const auto enabled = start_at_login(shell);
  if (!enabled) {
    app::logs_of(shell).launcher.err("Failed to read start at login: " + enabled.error());
    return;
  }
  [[maybe_unused]] auto changed = set_start_at_login(shell, !*enabled);
}

void open_for_user(shell::Shell& shell) {
  switch (shell.state<app::AppState>().backend.get().status.state) {
    case State::Ready: {
      // Without a panel that shows the icon, the window is the only place
      // with the launcher's controls: a start from the menu shows it, with
      // Open in Browser first.
      if (shell.state<Shown>().icon_requested && !shell.tray_hosted()) {
        show_logs(shell);
        break;
      }
      [[maybe_unused]] auto opened = open_in_browser(shell);
      break;
    }
    // Its address would not answer yet.
    case State::Starting:
    case State::Restarting:
      shell.state<Shown>().open_when_ready = true;
      break;
    case State::Failed:
    case State::Stopped:
      show_logs(shell);
      break;
  }
}

void show_logs(shell::Shell& shell) {
  shell::Window* window = shell.window(app::kMainWindowLabel);
  if (window == nullptr) return;
  if (auto shown = window->show_for_reading(kLogWindowWidth, kLogWindowHeight); !shown) {
    app::logs_of(shell).launcher.err("Failed to show the logs: " + shown.error());
  }
}

void create_tray_icon(shell::Shell& shell, std::uint16_t port) {
  shell.state<Shown>().icon_requested = true;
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
      .tooltip = tray_tooltip({State::Ready, {}}, port),
      .on_activate = from_icon(&activate),
      .menu = {{"Open in Browser", from_icon([](shell::Shell& shell) {
                  [[maybe_unused]] auto opened = open_in_browser(shell);
                })},
               {"Show Logs", from_icon(&show_logs)},
               {"Restart Server", from_icon([](shell::Shell& shell) {
                  [[maybe_unused]] auto restarted = restart_backend(shell);
                })},
               {"Start at Login", [&shell] { toggle_start_at_login(shell); },
                [&shell] {
                  const auto enabled = start_at_login(shell);
                  return enabled && *enabled;
                }},
               {"", nullptr},
               // The only way to stop the launcher short of killing it; the
               // exit handler then stops the backend.
               {"Quit Wendra Server", [&shell] { shell.request_exit(); }}},
      .on_refused = [log = app::logs_of(shell).launcher](
                        const std::string& reason) { log.err("Tray icon error: " + reason); },
  };
  if (auto created = shell.add_tray_icon(std::move(spec)); created) {
    app::logs_of(shell).launcher.out("Tray icon created successfully");
  } else {
    app::logs_of(shell).launcher.out("Tray icon error: Failed to create tray: " + created.error());
  }
  // With the icon or without, the window is where the user finds the
  // launcher again: closing it must not stop the server behind it.
  if (shell::Window* window = shell.window(app::kMainWindowLabel)) window->set_close_hides(true);
  const auto* succession = shell.states().try_get<app::Succession>();
  if (succession != nullptr && succession->taking_over()) {
    say_updated(shell);
  } else if (!shell.tray_hosted()) {
    say_no_tray_host(shell, port);
  }
}

}  // namespace presentation
