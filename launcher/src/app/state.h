// AppState: what the threads share about the backend: the snapshot its
// supervisor publishes, who is told of it, and its recent output. (The
// supervisor keeps its phase, and the log file its buffer, behind locks of
// their own.)
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/log_ring.h"
#include "app/ports.h"

namespace app {

// A value behind its own lock. Each operation holds the lock for exactly one
// read or store and calls nothing else meanwhile, so it is always the last
// lock taken and no lock order is needed.
template <class T>
class Locked {
 public:
  explicit Locked(T initial) : value_(std::move(initial)) {}

  T get() const {
    const std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    const std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

// How the start went, for the page: the port alone cannot tell a failed
// start from a good one, since it answers 3001 from the first moment.
struct BackendStatus {
  enum class State { Starting, Ready, Failed, Stopped, Restarting };
  State state = State::Starting;
  std::string message;  // the failure text when Failed; how the backend ended when Stopped
};

// Where the backend's life stands. Only backend::Supervisor changes it, and
// only along the changes its table allows (see backend/supervisor.h).
enum class BackendPhase {
  NotStarted,  // before the first start
  Starting,    // the first start: launched, its readiness waited for
  Ready,       // answers on its port
  Watched,     // its readiness wait gave up but it runs: its port is still tried
  Failed,      // a start failed, and no backend is watched
  Stopping,    // a restart asks the old backend to end
  Paused,      // ended unasked: started again after a pause
  Restarting,  // a start after the first: launched, its readiness waited for
  Stopped,     // ended, and not started again
  GivenUp,     // ended unasked too often in a row: not started again
  Exiting,     // the launcher exits: stopped for good
};

// One moment of the backend's life, published whole by its supervisor on
// each change and never changed after.
struct BackendSnapshot {
  BackendPhase phase = BackendPhase::NotStarted;
  // What the page is told: the phase's public state, with the failure text
  // or how the backend ended. While exiting, the one it had before.
  BackendStatus status;
  // The port the commands report: 3001 until a backend is ready, then the
  // port the last ready one listens on.
  std::uint16_t port = kFirstBackendPort;
  // Whether a backend process runs (started and not yet ended).
  bool process_runs = false;
  // 1 for the first start, one more for each start after it (a restart, a
  // start again after a crash).
  std::uint64_t start = 0;
};

struct AppState {
  // The backend's life as its supervisor last published it.
  Locked<BackendSnapshot> backend{BackendSnapshot{}};

  // Told of every snapshot the supervisor publishes, in order, on the thread
  // that made the change and with no lock held (the presentation follows
  // the backend with it). Set before any backend starts and never changed
  // after.
  std::function<void(const BackendSnapshot&)> on_backend_change;

  // The backend's recent output, every start's in one sequence: appended by
  // the relays, read by the page's get_backend_logs.
  LogRing backend_log;
};

}  // namespace app
