#include "composition/exit_handler.h"

#include <chrono>
#include <thread>

#include "app/state.h"
#include "backend/stop.h"
#include "shell/shell.h"

namespace composition {
namespace {

// How long the relay has to write what the backend's end brought, once the
// backend has ended.
constexpr std::chrono::seconds kRelayDrain{2};

}  // namespace

void ExitHandler::operator()(shell::Shell& shell, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  if (stopping_) {
    // Asked twice, the user will not wait: nothing useful can be done about
    // a failed kill while exiting.
    [[maybe_unused]] auto killed = stopping_->kill();
    return;
  }
  app::AppState& state = shell.state<app::AppState>();
  // A restart starts no backend from now on, and one it is starting is
  // stored before the take below.
  state.restart_gate.exiting();
  // The lock is held only for the take; the stop runs after it is released.
  std::optional<os::Child> backend = state.take_backend_child();
  if (!backend) return;
  stopping_ = std::make_shared<os::Child>(std::move(*backend));
  std::thread([&shell, backend = stopping_, hold = shell.hold_exit()]() mutable {
    backend::stop_backend(*backend);
    // The backend's last lines and its exit line come through the relay,
    // not through the handle: they get out before the process ends.
    shell.tasks().wait_idle(kRelayDrain);
    backend.reset();
    const shell::ExitHold release = std::move(hold);
  }).detach();
}

}  // namespace composition
