// Waiting until the backend accepts connections on its port.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "os/log.h"

namespace backend {

// How a wait that did not fail ended.
enum class WaitEnd {
  Ready,
  ExitRequested,  // the pause said the launcher is asked to exit
};

// The pause between two attempts: waits up to the given time and returns
// false when the wait should end at once instead.
using ReadinessPause = std::function<bool(std::chrono::milliseconds)>;

// Up to 30 plain connection attempts to 127.0.0.1 at `port`, 500 ms apart,
// with a progress line after every fifth failure. It pays no attention to
// whether the backend still runs. Fails with "Backend server failed to
// start after 30 seconds on port {port}".
std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                     const ReadinessPause& pause,
                                                     const os::Log& log);

// The same with the connection attempt supplied too, for tests of the
// counting.
struct ReadinessProbe {
  std::function<bool(std::uint16_t port)> connect;
  ReadinessPause pause;
};
std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                     const ReadinessProbe& probe,
                                                     const os::Log& log);

}  // namespace backend
