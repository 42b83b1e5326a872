// The backend's output relay: copies its lines onto the launcher's own
// streams and into the log the page shows, and notices when it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// The launcher's own lines about the backend, without their line feeds,
// each beginning with `launcher_tag`: an error of the child-process runner
// (for standard error), and how the backend ended (for standard output).
std::string runner_error_message(std::string_view error, std::string_view launcher_tag);
std::string ended_message(const os::Termination& how, std::string_view launcher_tag);

// Starts the relay as a task of `tasks`: every line, the runner's errors,
// one line when the backend ends, and then `ended`.
void start_relay(os::TaskRunner& tasks, os::EventReceiver events, RelaySinks sinks,
                 BackendEnded ended);

}  // namespace backend
