/*
 * The search walks the configured range and stops at the first port that passes, each check
 * turning up to four trial binds into one yes or no through a rule that touches no socket itself.
 */
#include "backend/port.h"

#include <string>

#include "app/ports.h"
#include "os/net.h"

namespace backend {

bool port_is_free(std::optional<bool> loopback, std::optional<bool> any_ipv4,
                  std::optional<bool> any_ipv6, std::optional<bool> loopback_ipv6) {
  // An absent result counts against the loopback but in favour of the other three: on a system
  // without IPv6, (true, true, nothing, nothing) is still free, while (nothing, true, true, true)
  // is not.
  return loopback.value_or(false) && any_ipv4.value_or(true) && any_ipv6.value_or(true) &&
         loopback_ipv6.value_or(true);
}

bool is_port_available(std::uint16_t port) {
  // In this order, so that a port held on the loopback costs one bind.
  const auto loopback = os::can_listen_on(os::ListenAddress::Loopback, port);
  if (!port_is_free(loopback, true, true, true)) return false;
  return port_is_free(loopback, os::can_listen_on(os::ListenAddress::AnyIpv4, port),
                      os::can_listen_on(os::ListenAddress::AnyIpv6, port),
                      os::can_listen_on(os::ListenAddress::LoopbackIpv6, port));
}

std::expected<std::uint16_t, std::string> find_available_port() {
  for (std::uint16_t port = app::kFirstBackendPort; port <= app::kLastBackendPort; ++port) {
    if (is_port_available(port)) return port;
  }
  return std::unexpected("No available ports found (" + std::to_string(app::kFirstBackendPort) +
                         "-" + std::to_string(app::kLastBackendPort) + ")");
}

}  // namespace backend
