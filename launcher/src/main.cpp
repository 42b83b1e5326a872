// The launcher's entry point: composes the window shell with its modules,
// the shared state, the front-end commands and the setup hook, and hands the
// main thread to the shell's event loop.
#include <cstdlib>
#include <memory>

#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "exit_handler.h"
#include "os/log.h"
#include "setup/setup.h"
#include "shell/app.h"
#include "shell/modules/notification_module.h"
#include "shell/modules/process_module.h"

namespace {

std::optional<shell::InvokeResult> launcher_commands(shell::App& app, std::string_view command,
                                                     const nlohmann::json&) {
  return app::handle_command(app.state<app::AppState>(), command);
}

}  // namespace

int main() {
  os::init_logging();
  os::log_out("[KIVO] Starting Wendra Server Kivo App...");

  auto built = shell::Builder()
                   .module(std::make_unique<shell::ProcessModule>())
                   .module(std::make_unique<shell::NotificationModule>())
                   .manage<app::AppState>()
                   .invoke_handler(&launcher_commands)
                   .setup(&setup::run_setup)
                   .build(app::app_manifest);
  if (!built) {
    os::log_err("error while building kivo application: " + built.error());
    std::_Exit(EXIT_FAILURE);
  }
  (*built)->run(&on_run_event);
}
