#include "composition/exit_handler.h"

#include <chrono>
#include <thread>

#include "backend/process_world.h"
#include "composition/upgrade.h"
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
  // A launcher on its way out takes no notice of an update any more.
  if (auto* watching = shell.states().try_get<InstallationWatch>()) watching->watch.reset();
  backend::Supervisor* supervisor = shell.state<backend::Lifecycle>().supervisor();
  if (supervisor == nullptr) return;
  const bool hurried = event.session_ending;
  // The supervisor's thread holds the loop open until the backend has
  // ended; the hold here covers the relay's last lines after that.
  supervisor->request_exit(
      hurried ? kSessionEndGrace : os::kStopGrace,
      [&shell, hurried, hold = std::make_shared<shell::ExitHold>(shell.hold_exit())]() mutable {
        // The backend's last lines and its exit line come
        // through the relay, not through the handle.
        shell.tasks().wait_idle(hurried ? kSessionEndRelayDrain : kRelayDrain);
        hold.reset();
      });
}

}  // namespace composition
