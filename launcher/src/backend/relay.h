// The backend's output relay: copies its lines onto the launcher's own
// streams and into the log the page shows, and notices when it ends.
#pragma once

#include <cstdint>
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
// on the stream it came from, and the line's text in the shared state's log;
// the runner's errors; one line when the backend ends. `generation` is the
// backend's start (AppState::backend_generation): while it is still the
// current one, the backend's end releases its handle in the shared state and
// sets the status Stopped with how it ended (a failed start keeps Failed);
// once another start has become current, the end changes nothing.
void start_relay(shell::Shell& shell, os::EventReceiver events, std::uint64_t generation);

}  // namespace backend
