#include "setup/restart.h"

#include <chrono>
#include <optional>
#include <thread>

#include "app/state.h"
#include "backend/launch.h"
#include "backend/port.h"
#include "backend/readiness.h"
#include "backend/relay.h"
#include "backend/stop.h"
#include "os/log.h"
#include "setup/setup.h"
#include "setup/tray.h"
#include "shell/shell.h"

namespace setup {
namespace {

// How a new start ended when it did not fail: on the port it listens on, or
// given up because the launcher is exiting.
using Restarted = std::optional<std::uint16_t>;

// The readiness wait's pause, cut short when the launcher exits.
bool pause_unless_exiting(app::AppState& state, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (state.restart_gate.is_exiting()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !state.restart_gate.is_exiting();
}

// Starts the backend again once the old one has ended. Runs on the
// restart's own thread.
std::expected<Restarted, std::string> start_again(shell::Shell& shell, std::uint16_t old_port) {
  app::AppState& state = shell.state<app::AppState>();
  std::uint16_t port = old_port;
  if (!backend::is_port_available(port)) {
    const auto free_port = backend::find_available_port();
    if (!free_port) return std::unexpected(free_port.error());
    port = *free_port;
  }
  os::log_out("[KIVO] Starting backend server (sidecar) on port " + std::to_string(port) + "...");
  const auto paths = backend_paths(shell.path());
  if (!paths) return std::unexpected(paths.error());

  std::string failure;
  const bool started = state.restart_gate.start_unless_exiting([&] {
    auto backend = backend::start_backend(shell.path(), port, *paths);
    if (!backend) {
      failure = backend.error();
      return;
    }
    const std::uint64_t generation = ++state.backend_generation;
    state.store_backend_child(std::move(backend->child));
    backend::start_relay(shell, std::move(backend->events), generation);
  });
  if (!started) return Restarted();
  if (!failure.empty()) return std::unexpected(failure);

  const auto ready = backend::wait_for_backend(port, [&state](std::chrono::milliseconds pause) {
    return pause_unless_exiting(state, pause);
  });
  if (!ready) return std::unexpected(ready.error());
  if (*ready == backend::WaitEnd::ExitRequested) return Restarted();
  return port;
}

}  // namespace

void restart_backend(shell::Shell& shell) {
  app::AppState& state = shell.state<app::AppState>();
  if (!state.restart_gate.begin()) {
    os::log_out("[KIVO] Restart refused: a restart is already running");
    return;
  }
  os::log_out("[KIVO] Restarting backend server...");
  // From here the old backend's end is no news: its relay's start is no
  // longer the current one.
  ++state.backend_generation;
  std::optional<os::Child> old = state.take_backend_child();
  const std::uint16_t old_port = state.backend_port.get();
  state.set_backend_status({app::BackendStatus::State::Restarting, {}});

  // The hold keeps the event loop, and so the process, alive until the old
  // backend has been stopped and the new one is where the exit handler
  // looks for it.
  std::thread([&shell, &state, old = std::move(old), old_port, hold = shell.hold_exit()]() mutable {
    if (old) backend::stop_backend(*old);
    old.reset();
    auto restarted = start_again(shell, old_port);
    shell.post([&shell, &state, restarted = std::move(restarted)] {
      if (!restarted) {
        state.set_backend_status({app::BackendStatus::State::Failed, restarted.error()});
        report_failure(shell, restarted.error());
      } else if (*restarted) {
        state.backend_port.set(**restarted);
        state.set_backend_status({app::BackendStatus::State::Ready, {}});
      }
      state.restart_gate.end();
    });
    const shell::ExitHold release = std::move(hold);
  }).detach();
}

}  // namespace setup
