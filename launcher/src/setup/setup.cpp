#include "setup/setup.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/layout.h"
#include "app/manifest.h"
#include "app/state.h"
#include "backend/launch.h"
#include "backend/port.h"
#include "backend/process_world.h"
#include "os/log.h"
#include "setup/autostart.h"
#include "setup/provision.h"
#include "setup/tray.h"
#include "shell/shell.h"

namespace setup {
namespace {

// How a start that did not fail ended.
enum class Started { Yes, ExitRequested };

// Whether an exit has been asked for while the step before ran: the start
// then stops there, and the exit handler stops whatever it had started.
bool exit_requested(shell::Shell& shell) {
  return shell.exit_requested_within(std::chrono::milliseconds(0));
}

// Brings the backend up; the first step that fails ends the chain with its
// failure text. Nothing done before a failure is undone.
std::expected<Started, std::string> bring_up_backend(shell::Shell& shell,
                                                     backend::Supervisor& supervisor) {
  const auto port = backend::find_available_port();
  if (!port) return std::unexpected(port.error());
  os::log_out("[KIVO] Starting backend server (sidecar) on port " + std::to_string(*port) + "...");

  const auto paths = backend::backend_paths(shell.path());
  if (!paths) return std::unexpected(paths.error());

  std::expected<std::filesystem::path, std::string> builtin_plugins = shell.path().resource_dir();
  if (builtin_plugins) builtin_plugins = app::builtin_plugins_path(*builtin_plugins);
  if (auto prepared = prepare_data_dirs(paths->app_data_dir, builtin_plugins); !prepared) {
    return std::unexpected(prepared.error());
  }
  // Seeding may take a while; a backend is not started for a user who has
  // asked the launcher to go meanwhile.
  if (exit_requested(shell)) return Started::ExitRequested;

  // The pauses let the event loop run, so that an exit request (a logout, a
  // Ctrl-C) ends the wait instead of waiting out its 15 seconds.
  const auto started = supervisor.start_and_wait(*port, [&shell](std::chrono::milliseconds pause) {
    return !shell.exit_requested_within(pause);
  });
  if (!started) return std::unexpected(started.error());
  if (!*started) return Started::ExitRequested;
  create_tray_icon(shell, **started);
  return Started::Yes;
}

// A backend reported failed whose port answered later is ready after all:
// the window no longer says that it failed, and when the first start was
// the one, the tray icon the setup would have made comes now.
void follow_late_ready(shell::Shell& shell, std::uint16_t port, bool first_start_failed) {
  if (shell::Window* window = shell.window(app::kMainWindowLabel)) {
    if (window->title().starts_with("Error: ")) {
      for (const shell::WindowSpec& spec : shell.manifest().windows) {
        if (spec.label != app::kMainWindowLabel) continue;
        [[maybe_unused]] auto titled = window->set_title(spec.title);
      }
    }
  }
  if (first_start_failed) create_tray_icon(shell, port);
}

}  // namespace

// The one place a failed start is reported: on standard error, and in the
// title of the window, which is shown for it.
void report_failure(shell::Shell& shell, const std::string& message) {
  os::log_err("[KIVO] ERROR: " + message);
  shell::Window* window = shell.window(app::kMainWindowLabel);
  if (window == nullptr) return;
  // Neither outcome changes what setup does next.
  [[maybe_unused]] auto shown = window->show();
  [[maybe_unused]] auto titled = window->set_title("Error: " + message);
}

void run_setup(shell::Shell& shell) {
  os::log_out("[KIVO] Setup phase - initializing...");
  app::AppState& state = shell.state<app::AppState>();
  // The tray follows the backend's state from here on; the relay's thread
  // tells of a change, the main thread shows it.
  state.on_status_change = [&shell] { shell.post([&shell] { follow_backend_status(shell); }); };
  register_autostart();
  backend::Lifecycle& lifecycle = shell.state<backend::Lifecycle>();
  // Whether the tray icon still waits for a backend that failed its first
  // start; main thread only.
  auto icon_waits = std::make_shared<bool>(false);
  // A later start that fails is reported as the first one is, and a late
  // readiness followed, on the main thread.
  lifecycle.bind(
      shell,
      [&shell](const std::string& failure) {
        shell.post([&shell, failure] { report_failure(shell, failure); });
      },
      [&shell, icon_waits](std::uint16_t port) {
        shell.post([&shell, icon_waits, port] {
          follow_late_ready(shell, port, std::exchange(*icon_waits, false));
        });
      });
  const auto started = exit_requested(shell) ? Started::ExitRequested
                                             : bring_up_backend(shell, *lifecycle.supervisor());
  if (!started) {
    *icon_waits = true;
    // A backend watched after its failed wait may have turned ready since.
    state.set_backend_status_unless(
        [](const app::BackendStatus& held) {
          return held.state == app::BackendStatus::State::Ready;
        },
        {app::BackendStatus::State::Failed, started.error()});
    report_failure(shell, started.error());
  } else if (*started == Started::ExitRequested) {
    os::log_out("[KIVO] Setup stopped: the launcher is asked to exit");
    return;
  }
  os::log_out("[KIVO] Setup complete!");
}

}  // namespace setup
