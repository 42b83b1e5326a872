// AppState: the launcher's only shared mutable state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/log_ring.h"
#include "app/ports.h"
#include "os/process.h"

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

// Serialises what changes the running backend outside the setup sequence:
// one restart at a time, and none that starts a backend once the launcher
// is exiting (the exit handler would not see it).
class RestartGate {
 public:
  // False when a restart runs already or the launcher is exiting.
  bool begin() {
    const std::lock_guard guard(lock_);
    if (running_ || exiting_) return false;
    running_ = true;
    return true;
  }
  void end() {
    const std::lock_guard guard(lock_);
    running_ = false;
  }
  // Runs `start` unless the launcher is exiting, under the gate's lock, so
  // that an exit coming in meanwhile waits until what it started is stored
  // where the exit handler looks. False when it did not run.
  template <class Start>
  bool start_unless_exiting(Start&& start) {
    const std::lock_guard guard(lock_);
    if (exiting_) return false;
    start();
    return true;
  }
  void exiting() {
    const std::lock_guard guard(lock_);
    exiting_ = true;
  }
  bool is_exiting() {
    const std::lock_guard guard(lock_);
    return exiting_;
  }

 private:
  std::mutex lock_;
  bool running_ = false;
  bool exiting_ = false;
};

struct AppState {
  // The running backend: filled in by the setup sequence right after the
  // launch, emptied by the relay when the backend ends or by the exit
  // handler, which then kills it.
  Locked<std::optional<os::Child>> backend_child{std::nullopt};
  // The port the commands report: 3001 until setup records the port the
  // backend really listens on.
  Locked<std::uint16_t> backend_port{kFirstBackendPort};
  // Set once by the setup sequence: Ready after the port is recorded, or
  // Failed with the text it reported.
  Locked<BackendStatus> backend_status{BackendStatus{}};

  // Storing and taking the child are told through on_status_change too:
  // whether a backend runs is part of the state the shell follows.
  void store_backend_child(os::Child child) {
    backend_child.set(std::move(child));
    if (on_status_change) on_status_change();
  }
  std::optional<os::Child> take_backend_child() {
    auto taken = backend_child.exchange(std::nullopt);
    if (taken && on_status_change) on_status_change();
    return taken;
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

  // Which start of the backend is the current one: a relay acts on its
  // backend's end only while its start is still the current one, so that a
  // backend stopped by a restart cannot mark its successor as ended.
  std::atomic<std::uint64_t> backend_generation{0};
  RestartGate restart_gate;

  // A second start asked for the backend while it was still starting: it is
  // opened once the start has settled. Main thread only.
  bool open_when_ready = false;

  // The backend's recent output, every start's in one sequence: appended by
  // the relays, read by the page's get_backend_logs.
  LogRing backend_log;
};

}  // namespace app
