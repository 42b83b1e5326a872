// Who listens for TCP connections at a loopback port. Another account on the
// machine may listen where the backend is meant to (on [::1] while the
// backend has 127.0.0.1, or on 127.0.0.1 before the backend binds): the
// launcher counts only the backend's own listener as the backend, and sends
// the browser only where the backend is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct PortListener {
  bool ipv6 = false;  // on [::1] or [::]; otherwise on 127.0.0.1 or 0.0.0.0
  // The process whose socket it is, where this account may see it.
  std::optional<std::uint32_t> pid;
  // The account it runs as, where the system says.
  std::optional<std::string> account;
};

// The listeners that a connection to 127.0.0.1 (with `ipv6`, to [::1]) at
// `port` can reach now. Finding each one's process reads the descriptors of
// every process this account may see, so only the side asked for is read.
std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port,
                                                                         bool ipv6);

// Both sides: 127.0.0.1's listeners, then [::1]'s.
inline std::expected<std::vector<PortListener>, std::string> loopback_listeners(
    std::uint16_t port) {
  auto listeners = loopback_listeners(port, false);
  if (!listeners) return listeners;
  auto ipv6 = loopback_listeners(port, true);
  if (!ipv6) return ipv6;
  listeners->insert(listeners->end(), ipv6->begin(), ipv6->end());
  return listeners;
}

// "pid 4242, account nobody", or as much of it as is known.
inline std::string listener_text(const PortListener& listener) {
  std::string text;
  if (listener.pid) text = "pid " + std::to_string(*listener.pid);
  if (listener.account) text += (text.empty() ? "" : ", ") + ("account " + *listener.account);
  return text.empty() ? "a process this account cannot see" : text;
}

}  // namespace os
