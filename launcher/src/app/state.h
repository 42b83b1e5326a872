// AppState: the launcher's only shared mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/log_ring.h"
#include "app/ports.h"

namespace app {

// A value behind its own lock. Each operation holds the lock for exactly one
// read, store or take and calls nothing else meanwhile, so two of these can
// never be held together and no lock order is needed.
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
  // Whether an optional holds a value, for one that cannot be copied.
  bool has_value() const requires requires(const T& value) { value.has_value(); }
  {
    const std::lock_guard guard(lock_);
    return value_.has_value();
  }
  // Replaces the value, returning the old one; take() of an optional leaves
  // it empty.
  T exchange(T value) {
    const std::lock_guard guard(lock_);
    return std::exchange(value_, std::move(value));
  }
  // Stores `value` unless `keep` holds for the value held, deciding and
  // storing under one lock, so that no change can come in between; true
  // when stored. `keep` must call nothing that can block.
  template <class Keep>
  bool set_unless(Keep&& keep, T value) {
    const std::lock_guard guard(lock_);
    if (keep(std::as_const(value_))) return false;
    value_ = std::move(value);
    return true;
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

struct AppState {
  // The port the commands report: 3001 until the backend's supervisor
  // records the port the backend really listens on.
  Locked<std::uint16_t> backend_port{kFirstBackendPort};
  // Where the backend's life stands: set by its supervisor, and Failed by
  // the setup or a restart with the text it reported.
  Locked<BackendStatus> backend_status{BackendStatus{}};

  // Whether a backend process runs (started and not yet ended), whatever
  // its status; told through on_status_change too.
  Locked<bool> backend_running{false};
  void set_backend_running(bool running) {
    backend_running.set(running);
    if (on_status_change) on_status_change();
  }

  // Told of every status change made through set_backend_status, on the
  // thread that made it (the tray follows the backend's state with it). Set
  // by setup before any backend starts and never changed after.
  std::function<void()> on_status_change;
  void set_backend_status(BackendStatus status) {
    backend_status.set(std::move(status));
    if (on_status_change) on_status_change();
  }
  // The same, unless `keep` holds for the status held (decided under its
  // lock): for a change that must not undo a newer one.
  template <class Keep>
  void set_backend_status_unless(Keep&& keep, BackendStatus status) {
    if (backend_status.set_unless(keep, std::move(status)) && on_status_change) on_status_change();
  }

  // A second start asked for the backend while it was still starting: it is
  // opened once the start has settled. Main thread only.
  bool open_when_ready = false;

  // The backend's recent output, every start's in one sequence: appended by
  // the relays, read by the page's get_backend_logs.
  LogRing backend_log;
};

}  // namespace app
