/*
 * Carries out the supervisor's requests with a real child process, real ports and real threads. A
 * start resolves the paths, spawns the child, hands its event stream to the relay and returns the
 * child itself for stopping and pid checks. Readiness and conflict checks share one reading of the
 * system's listener table, which tells the backend's own listener from another program's. Binding
 * a Lifecycle builds this world and the supervisor that works on it.
 */
#include "backend/process_world.h"

#include <thread>

#include "app/logs.h"
#include "app/state.h"
#include "backend/launch.h"
#include "backend/port.h"
#include "backend/relay.h"
#include "os/listeners.h"
#include "os/net.h"
#include "shell/shell.h"

namespace backend {
std::expected<std::unique_ptr<Running>, std::string> ProcessWorld::start(
    std::uint16_t port, std::function<void(const os::Termination&)> ended) {
  const auto paths = backend_paths(shell_.path());
  if (!paths) return std::unexpected(paths.error());
  const app::Logs& logs = app::logs_of(shell_);
  auto started = start_backend(shell_.path(), port, *paths, logs.launcher, lock_);
  if (!started) return std::unexpected(started.error());
  // From here the relay's task may call `ended` before this function has returned, if the child
  // ends at once. On the failures above, `ended` is never called.
  start_relay(shell_.tasks(), std::move(started->events),
              {.launcher = logs.launcher, .ring = &shell_.state<app::AppState>().backend_log},
              std::move(ended));
  return std::make_unique<ChildRunning>(std::move(started->child));
}

bool ProcessWorld::port_is_available(std::uint16_t port) {
  return backend::is_port_available(port);
}

namespace {

// Who listens at `port` on one side: whether `backend` does, and what is
// known of the first other listener.
struct Holders {
  bool backend = false;
  std::optional<std::string> other;
};

std::optional<Holders> holders(std::uint16_t port, Running& backend, bool ipv6) {
  const auto listeners = os::loopback_listeners(port, ipv6);
  if (!listeners) return std::nullopt;
  Holders found;
  for (const os::PortListener& listener : *listeners) {
    // A listener whose pid is unknown counts as another program's.
    if (listener.pid && backend.contains(*listener.pid)) {
      found.backend = true;
    } else if (!found.other) {
      found.other = os::listener_text(listener);
    }
  }
  return found;
}

// The backend's own listener, and it accepts a connection. Where the
// system's table of listeners cannot be read, the connection alone tells.
bool backend_answers(std::uint16_t port, Running& backend) {
  const auto found = holders(port, backend, false);
  // A connection alone would also succeed against another program at the port, so without a
  // listener of the backend's own none is tried.
  if (found && !found->backend) return false;
  return os::connect_to_loopback(port).has_value();
}

}  // namespace

bool ProcessWorld::port_answers(std::uint16_t port, Running& backend) {
  return backend_answers(port, backend);
}

std::optional<std::string> ProcessWorld::other_ipv6_listener(std::uint16_t port, Running& backend) {
  const auto found = holders(port, backend, true);
  // Nothing is returned both when no other program listens and when the table cannot be read.
  return found ? found->other : std::nullopt;
}

std::expected<std::uint16_t, std::string> ProcessWorld::find_available_port() {
  return backend::find_available_port();
}

std::expected<WaitEnd, std::string> ProcessWorld::wait_for_backend(std::uint16_t port,
                                                                   const ReadinessPause& pause,
                                                                   Running& backend) {
  auto waited = backend::wait_for_backend(
      port,
      ReadinessProbe{.connect = [&backend](std::uint16_t p) { return backend_answers(p, backend); },
                     .pause = pause},
      app::logs_of(shell_).launcher);
  if (waited) return waited;
  // The fixed text first: the page shows it and users' scripts may match it.
  if (const auto found = holders(port, backend, false); found && found->other) {
    // The table is read afresh after the wait, so this names whoever listens now, not necessarily
    // during the attempts.
    return std::unexpected(waited.error() + ": another program listens there (" + *found->other +
                           ")");
  }
  return waited;
}

void ProcessWorld::run_detached(std::function<void()> work) {
  // The hold is taken on the calling thread, so no moment passes between this call and the new
  // thread's start without it.
  std::thread([work = std::move(work), hold = shell_.hold_exit()]() mutable {
    work();
    // Moved into a local so that it is released as the lambda ends, after the work.
    const shell::ExitHold release = std::move(hold);
  }).detach();
}

void Lifecycle::bind(shell::Shell& shell) {
  bind(std::make_unique<ProcessWorld>(shell, lock_), shell.state<app::AppState>(),
       app::logs_of(shell).launcher);
}

void Lifecycle::bind(std::unique_ptr<World> world, app::AppState& state, os::Log log) {
  // A second bind changes nothing: replacing the world would destroy the one the supervisor uses.
  if (supervisor_) return;
  world_ = std::move(world);
  supervisor_.emplace(*world_, state, std::move(log));
}

}  // namespace backend
