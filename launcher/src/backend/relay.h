// The backend's output relay: copies its lines onto the launcher's own
// streams and into the log the page shows, and notices when it ends.
#pragma once

#include <functional>
#include <string>

#include "app/log_ring.h"
#include "os/log.h"
#include "os/process.h"
#include "os/tasks.h"

namespace backend {

// Told, on the relay's thread, how the backend ended, once its last line
// has been written and kept.
using BackendEnded = std::function<void(const os::Termination&)>;

// Where the relay's lines go: to `launcher`'s logger the backend's, each as
// "[SERVER] {line}" (app::kServerTag) on the stream it came from, and the
// launcher's own about it (the runner's errors, the end) with `launcher`'s
// tag; and each line's text to `ring`, unless it is null.
struct RelaySinks {
  os::Log launcher;
  app::LogRing* ring = nullptr;
};

// The message for one event, without its line feed, and whether it belongs
// on standard error; `launcher_tag` begins the launcher's own.
struct RelayMessage {
  std::string text;
  bool to_stderr;
};
RelayMessage relay_message(const os::ProcessEventView& event, std::string_view launcher_tag);

// Starts the relay as a task of `tasks`: every line, the runner's errors,
// one line when the backend ends, and then `ended`.
void start_relay(os::TaskRunner& tasks, os::EventReceiver events, RelaySinks sinks,
                 BackendEnded ended);

}  // namespace backend
