// The backend's output relay: copies its lines onto the launcher's own
// streams and into the log the page shows, and notices when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "os/process.h"

namespace shell {
class Shell;
}

namespace backend {

// The message for one event, without its line feed, and whether it belongs
// on standard error.
struct RelayMessage {
  std::string text;
  bool to_stderr;
};
RelayMessage relay_message(const os::ProcessEventView& event);

// Told, on the relay's thread, how the backend ended, once its last line
// has been written and kept.
using BackendEnded = std::function<void(const os::Termination&)>;

// Starts the relay as a detached task: "[SERVER] {line}" for every line,
// on the stream it came from, and the line's text in the shared state's log;
// the runner's errors; one line when the backend ends, and then `ended`.
void start_relay(shell::Shell& shell, os::EventReceiver events, BackendEnded ended);

}  // namespace backend
