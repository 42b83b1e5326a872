#include "exit_handler.h"

#include "app/state.h"
#include "shell/app.h"

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  // The lock is held only for the take; the kill runs after it is released.
  std::optional<os::Child> backend = app.state<app::AppState>().take_backend_child();
  if (backend) {
    // Nothing useful can be done about a failed kill while exiting.
    [[maybe_unused]] auto killed = backend->kill();
  }
}
