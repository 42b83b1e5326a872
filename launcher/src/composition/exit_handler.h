// What the launcher does with the shell's run events.
#pragma once

namespace shell {
class App;
struct RunEvent;
}  // namespace shell

// On an exit request: takes the backend's handle out of the shared state and
// kills the backend. Every other event is ignored, and the exit is never
// vetoed.
void on_run_event(shell::App& app, const shell::RunEvent& event);
