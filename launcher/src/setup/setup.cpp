#include "setup/setup.h"

#include "app/state.h"
#include "os/log.h"
#include "shell/app.h"

namespace setup {

void run_setup(shell::App& app) {
  os::log_out("[KIVO] Setup phase - initializing...");
  [[maybe_unused]] app::AppState& state = app.state<app::AppState>();
  os::log_out("[KIVO] Setup complete!");
}

}  // namespace setup
