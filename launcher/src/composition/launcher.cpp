#include "composition/launcher.h"

#include <cstdlib>
#include <memory>

#include "app/manifest.h"
#include "app/state.h"
#include "app/succession.h"
#include "backend/process_world.h"
#include "composition/command_handler.h"
#include "composition/exit_handler.h"
#include "composition/log_keeping.h"
#include "composition/single_instance.h"
#include "composition/upgrade.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/paths.h"
#include "presentation/presentation.h"
#include "setup/autostart.h"
#include "setup/setup.h"
#include "shell/modules/notification_module.h"
#include "shell/modules/process_module.h"

namespace composition {
namespace {

// The shell's setup hook: the backend's owner and the presentation of its
// life are wired to the shell before the first start, which the setup makes.
void on_setup(shell::Shell& shell) {
  shell.state<backend::Lifecycle>().bind(shell);
  shell.state<presentation::Shown>().start_at_login = {
      .read = &setup::autostart_enabled,
      .write = &setup::set_autostart_enabled,
  };
  presentation::follow_backend(shell);
  watch_installation(shell);
  setup::run_setup(shell);
}

}  // namespace

void run_launcher(const shell::Builder::PlatformFactory& make_platform) {
  const app::Succession succession = take_handover();
  // Asked now, while it is surely the file this process was started from.
  [[maybe_unused]] auto program = os::executable_path();
  os::init_logging();
  const app::Logs& logs = launcher_logs();
  logs.launcher.out("Starting Wendra Server Kivo App...");
  auto built = shell::Builder()
                   .logger(logs.launcher.logger())
                   .module(std::make_unique<shell::ProcessModule>())
                   .module(std::make_unique<shell::NotificationModule>())
                   .manage<app::Logs>(logs)
                   .manage<app::AppState>()
                   .manage<backend::Lifecycle>()
                   .manage<presentation::Shown>()
                   .manage<app::Succession>(succession)
                   .manage<InstallationWatch>()
                   .invoke_handler(&on_command)
                   .setup(&on_setup)
                   .on_open_request(open_request_handler())
                   .build(app::app_manifest, make_platform);
  if (!built) {
    os::Log(logs.launcher.logger()).err("error while building kivo application: " + built.error());
    std::_Exit(EXIT_FAILURE);
  }
  // Taken once the application could be built, so that a start that cannot
  // run at all leaves nothing behind; held until the process ends, however
  // it ends.
  auto claim =
      claim_instance((*built)->path(), kHandoverPatience, succession.predecessor, logs.launcher);
  if (claim.exit_status) {
    // The running launcher's log is its own: a start that hands over to it
    // leaves the files alone.
    logs.file->forget();
    std::exit(*claim.exit_status);
  }
  if (claim.lock) (*built)->state<backend::Lifecycle>().share_lock(&*claim.lock);
  keep_log_file((*built)->path(), logs);
  (*built)->run(ExitHandler{});
}

}  // namespace composition
