// The launcher's entry point: hands the main thread to the launcher on the
// operating system's own platform.
#include "composition/launcher.h"
#include "shell/platform.h"

int main() { composition::run_launcher(&shell::make_platform); }
