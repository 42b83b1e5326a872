// The one-time setup the shell runs when its window exists.
#pragma once

#include <expected>
#include <string>

#include "backend/launch.h"

namespace shell {
class PathResolver;
class Shell;
}  // namespace shell

namespace setup {

// Runs on the main thread and blocks the event loop until it returns. It
// reports its own failures and always lets the program go on.
void run_setup(shell::Shell& shell);

// Reports a failed start of the backend: "[KIVO] ERROR: {message}" on
// standard error, and the window shown with the title "Error: {message}".
// Main thread only.
void report_failure(shell::Shell& shell, const std::string& message);

}  // namespace setup
