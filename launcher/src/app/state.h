// AppState: the launcher's only shared mutable state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

 private:
  mutable std::mutex lock_;
  T value_;
};

// How the start went, for the page: the port alone cannot tell a failed
// start from a good one, since it answers 3001 from the first moment.
struct BackendStatus {
  enum class State { Starting, Ready, Failed };
  State state = State::Starting;
  std::string message;  // the failure text when Failed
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

  std::optional<os::Child> take_backend_child() { return backend_child.exchange(std::nullopt); }
};

}  // namespace app
