// The one-time setup the shell runs when its window exists: the start at
// logon registered, the backend brought up once, and the tray icon made.
// What follows the backend's life after it is the presentation's.
#pragma once

namespace shell {
class PathResolver;
class Shell;
}  // namespace shell

namespace setup {

// Runs on the main thread and blocks the event loop until it returns. It
// reports its own failures and always lets the program go on. The backend's
// owner and its presentation are wired to the shell before it runs.
void run_setup(shell::Shell& shell);

}  // namespace setup
