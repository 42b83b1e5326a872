#include "backend/readiness.h"

#include "os/log.h"
#include "os/net.h"

namespace backend {
namespace {

constexpr int kAttempts = 30;
constexpr auto kPause = std::chrono::milliseconds(500);

}  // namespace

std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                     const ReadinessProbe& probe,
                                                     const os::Log& log) {
  const std::string port_text = std::to_string(port);
  log.out("Waiting for backend to be ready on port " + port_text + "...");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (probe.connect(port)) {
      log.out("Backend server is ready on port " + port_text + "!");
      return WaitEnd::Ready;
    }
    if (attempt % 5 == 0) {
      log.out("  Health check attempt " + std::to_string(attempt) + "/" +
              std::to_string(kAttempts));
    }
    if (!probe.pause(kPause)) return WaitEnd::ExitRequested;
  }
  // The text is fixed: the page shows it and users' scripts may match it.
  // It says 30 seconds although the 30 attempts, 500 ms apart, take about
  // 15 s (longer when a connect hangs).
  return std::unexpected("Backend server failed to start after 30 seconds on port " + port_text);
}

std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                     const ReadinessPause& pause,
                                                     const os::Log& log) {
  return wait_for_backend(
      port,
      ReadinessProbe{
          .connect = [](std::uint16_t p) { return os::connect_to_loopback(p).has_value(); },
          .pause = pause,
      },
      log);
}

}  // namespace backend
