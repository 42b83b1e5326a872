#include "app/logs.h"

#include "shell/shell.h"

namespace app {

const Logs& logs_of(const shell::Shell& shell) { return shell.state<Logs>(); }

}  // namespace app
