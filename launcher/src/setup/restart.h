// Restarting the backend from the tray, while the launcher goes on.
#pragma once

namespace shell {
class Shell;
}

namespace setup {

// Stops the backend through its graceful path and starts it again, on the
// same port when that is free and else on the first free one, then waits
// for it to listen: all of it off the main thread, so that the tray and the
// window stay responsive. The tooltip and the commands follow; a failure is
// reported as a failed start is. A restart asked for while one runs is
// refused with a line on standard output. Main thread only.
void restart_backend(shell::Shell& shell);

}  // namespace setup
