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

// The listeners that a connection to 127.0.0.1 or [::1] at `port` can reach
// now.
std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port);

// "pid 4242, account nobody", or as much of it as is known.
inline std::string listener_text(const PortListener& listener) {
  std::string text;
  if (listener.pid) text = "pid " + std::to_string(*listener.pid);
  if (listener.account) text += (text.empty() ? "" : ", ") + ("account " + *listener.account);
  return text.empty() ? "a process this account cannot see" : text;
}

}  // namespace os
