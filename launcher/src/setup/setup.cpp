#include "setup/setup.h"

#include <chrono>
#include <string>

#include "app/layout.h"
#include "app/logs.h"
#include "app/manifest.h"
#include "app/state.h"
#include "app/succession.h"
#include "backend/launch.h"
#include "backend/port.h"
#include "backend/process_world.h"
#include "os/log.h"
#include "setup/autostart.h"
#include "setup/provision.h"
#include "presentation/presentation.h"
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

// The first free port; after an upgrade, the port the version before had,
// while it is free, so that the user's open pages and bookmarks go on
// working.
std::expected<std::uint16_t, std::string> first_port(const shell::Shell& shell) {
  const auto* succession = shell.states().try_get<app::Succession>();
  if (succession != nullptr && succession->port != 0 &&
      backend::is_port_available(succession->port)) {
    return succession->port;
  }
  return backend::find_available_port();
}

// The steps before the launch, ending with the port to start on; the first
// that fails ends them with its failure text. Nothing done before a failure
// is undone.
std::expected<std::uint16_t, std::string> prepare_first_start(shell::Shell& shell) {
  const os::Log& log = app::logs_of(shell).launcher;
  const auto port = first_port(shell);
  if (!port) return std::unexpected(port.error());
  log.out("Starting backend server (sidecar) on port " + std::to_string(*port) + "...");

  const auto paths = backend::backend_paths(shell.path());
  if (!paths) return std::unexpected(paths.error());

  std::expected<std::filesystem::path, std::string> builtin_plugins = shell.path().resource_dir();
  if (builtin_plugins) builtin_plugins = app::builtin_plugins_path(*builtin_plugins);
  if (auto prepared = prepare_data_dirs(paths->app_data_dir, builtin_plugins, log); !prepared) {
    return std::unexpected(prepared.error());
  }
  return *port;
}

// Brings the backend up; the supervisor records how its start went.
std::expected<Started, std::string> bring_up_backend(shell::Shell& shell,
                                                     backend::Supervisor& supervisor) {
  const auto port = prepare_first_start(shell);
  if (!port) {
    supervisor.first_start_failed(port.error());
    return std::unexpected(port.error());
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
  presentation::create_tray_icon(shell, **started);
  return Started::Yes;
}

}  // namespace

void run_setup(shell::Shell& shell) {
  const os::Log& log = app::logs_of(shell).launcher;
  log.out("Setup phase - initializing...");
  register_autostart(log);
  // Bound before the setup runs.
  backend::Supervisor& supervisor = *shell.state<backend::Lifecycle>().supervisor();
  const auto started =
      exit_requested(shell) ? Started::ExitRequested : bring_up_backend(shell, supervisor);
  if (!started) {
    presentation::report_failure(shell, started.error());
  } else if (*started == Started::ExitRequested) {
    log.out("Setup stopped: the launcher is asked to exit");
    return;
  }
  log.out("Setup complete!");
}

}  // namespace setup
