// The backend's output relay: copies its lines onto the launcher's own
// streams and notices when it ends.
#pragma once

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

// Starts the relay as a detached task: "[SERVER] {line}" for every line,
// on the stream it came from; the runner's errors; one line when the backend
// ends, after which the backend's handle in the shared state is released.
void start_relay(shell::Shell& shell, os::EventReceiver events);

}  // namespace backend
