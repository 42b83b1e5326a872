// What the launcher does with the shell's run events.
#pragma once

namespace shell {
class Shell;
struct RunEvent;
}  // namespace shell

namespace composition {

// On an exit request: has the backend's supervisor stop the backend (asked
// to end, then killed after the grace period) wherever its life stands, on
// a thread of its own while the event loop goes on; the loop ends once the
// backend has ended and the relay has written its last line. A further exit
// request meanwhile kills the backend at once. When the request comes with
// the end of the user's session, the grace and the wait for the last line
// are shorter, so that all of it fits in what the system allows. Every
// other event is ignored, and the exit is never vetoed.
class ExitHandler {
 public:
  void operator()(shell::Shell& shell, const shell::RunEvent& event);
};

}  // namespace composition
