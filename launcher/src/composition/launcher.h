// The launcher as main() runs it: the window shell composed with its
// modules, the shared state, the front-end commands and the setup hook, on
// the platform `make_platform` gives.
#pragma once

#include "shell/shell.h"

namespace composition {

// Runs the launcher for the rest of the process's life.
[[noreturn]] void run_launcher(const shell::Builder::PlatformFactory& make_platform);

}  // namespace composition
