// Waiting until the backend accepts connections on its port.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace backend {

// Up to 30 plain connection attempts to 127.0.0.1 at `port`, 500 ms apart,
// with a progress line after every fifth failure. It pays no attention to
// whether the backend still runs. Fails with "Backend server failed to
// start after 30 seconds on port {port}".
std::expected<void, std::string> wait_for_backend(std::uint16_t port);

// The same with the connection attempt and the pause supplied, for tests of
// the counting.
struct ReadinessProbe {
  std::function<bool(std::uint16_t port)> connect;
  std::function<void()> pause;
};
std::expected<void, std::string> wait_for_backend(std::uint16_t port, const ReadinessProbe& probe);

}  // namespace backend
