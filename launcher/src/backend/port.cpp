#include "backend/port.h"

#include <string>

#include "app/ports.h"
#include "os/net.h"

namespace backend {

bool is_port_available(std::uint16_t port) { return os::can_listen_on_loopback(port); }

std::expected<std::uint16_t, std::string> find_available_port() {
  for (std::uint16_t port = app::kFirstBackendPort; port <= app::kLastBackendPort; ++port) {
    if (is_port_available(port)) return port;
  }
  return std::unexpected("No available ports found (" + std::to_string(app::kFirstBackendPort) +
                         "-" + std::to_string(app::kLastBackendPort) + ")");
}

}  // namespace backend
