// The one-time setup the shell runs when its window exists.
#pragma once

namespace shell {
class Shell;
}

namespace setup {

// Runs on the main thread and blocks the event loop until it returns. It
// reports its own failures and always lets the program go on.
void run_setup(shell::Shell& shell);

}  // namespace setup
