#include "backend/process_world.h"

#include <thread>

#include "app/state.h"
#include "backend/launch.h"
#include "backend/port.h"
#include "backend/relay.h"
#include "os/net.h"
#include "shell/shell.h"

namespace backend {
std::expected<std::unique_ptr<Running>, std::string> ProcessWorld::start(
    std::uint16_t port, std::function<void(const os::Termination&)> ended) {
  const auto paths = backend_paths(shell_.path());
  if (!paths) return std::unexpected(paths.error());
  auto started = start_backend(shell_.path(), port, *paths);
  if (!started) return std::unexpected(started.error());
  start_relay(shell_.tasks(), std::move(started->events),
              &shell_.state<app::AppState>().backend_log, std::move(ended));
  return std::make_unique<ChildRunning>(std::move(started->child));
}

bool ProcessWorld::port_is_available(std::uint16_t port) {
  return backend::is_port_available(port);
}

bool ProcessWorld::port_answers(std::uint16_t port) {
  return os::connect_to_loopback(port).has_value();
}

std::expected<std::uint16_t, std::string> ProcessWorld::find_available_port() {
  return backend::find_available_port();
}

std::expected<WaitEnd, std::string> ProcessWorld::wait_for_backend(std::uint16_t port,
                                                                   const ReadinessPause& pause) {
  return backend::wait_for_backend(port, pause);
}

void ProcessWorld::run_detached(std::function<void()> work) {
  std::thread([work = std::move(work), hold = shell_.hold_exit()]() mutable {
    work();
    const shell::ExitHold release = std::move(hold);
  }).detach();
}

void Lifecycle::bind(shell::Shell& shell) {
  bind(std::make_unique<ProcessWorld>(shell), shell.state<app::AppState>());
}

void Lifecycle::bind(std::unique_ptr<World> world, app::AppState& state) {
  if (supervisor_) return;
  world_ = std::move(world);
  supervisor_.emplace(*world_, state);
}

}  // namespace backend
