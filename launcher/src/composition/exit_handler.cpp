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
// When the session ends, the system waits for the launcher about 5 seconds
// before it ends it, and the backend with it: the backend's graceful stop,
// the kill and its last lines must all fit in that.
constexpr std::chrono::seconds kSessionEndGrace{3};
constexpr std::chrono::milliseconds kSessionEndRelayDrain{500};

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
  const bool hurried = event.session_ending;
  std::thread([&shell, backend = stopping_, hold = shell.hold_exit(), hurried]() mutable {
    backend::stop_backend(*backend, hurried ? kSessionEndGrace : os::kStopGrace);
    // The backend's last lines and its exit line come through the relay,
    // not through the handle: they get out before the process ends.
    shell.tasks().wait_idle(hurried ? kSessionEndRelayDrain : kRelayDrain);
    backend.reset();
    const shell::ExitHold release = std::move(hold);
  }).detach();
}

}  // namespace composition
