// The backend's output relay: copies its lines onto the launcher's own
// streams and into the log the page shows, and notices when it ends.
#pragma once

#include <functional>
#include <string>

#include "app/log_ring.h"
#include "os/process.h"
#include "os/tasks.h"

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

// Starts the relay as a task of `tasks`: "[SERVER] {line}" for every line,
// on the stream it came from, and the line's text in `log`; the runner's
// errors; one line when the backend ends, and then `ended`. Without a log
// (null) the lines only go to the streams.
void start_relay(os::TaskRunner& tasks, os::EventReceiver events, app::LogRing* log,
                 BackendEnded ended);

}  // namespace backend
