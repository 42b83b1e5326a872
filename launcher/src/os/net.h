// TCP on the IPv4 loopback interface: the probe of a free port and the
// connection that tells whether the backend listens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace os {

// Where a listener can sit that clashes with the backend's on 127.0.0.1, or
// that a browser opening "localhost" reaches instead of it.
enum class ListenAddress {
  Loopback,      // 127.0.0.1
  AnyIpv4,       // 0.0.0.0
  AnyIpv6,       // [::], only its IPv6 side
  LoopbackIpv6,  // [::1]
};

inline bool is_ipv6(ListenAddress address) {
  return address == ListenAddress::AnyIpv6 || address == ListenAddress::LoopbackIpv6;
}

// Whether a TCP listener can be set up at `address` and `port` right now,
// with the system's default sharing rules: no address-reuse option, so a
// port another program listens on, or holds in TIME_WAIT, is not free.
// Nothing when the system has no such address (IPv6 turned off). The
// socket is closed before returning.
std::optional<bool> can_listen_on(ListenAddress address, std::uint16_t port);

// Opens a TCP connection to 127.0.0.1 at `port` with the system's own
// blocking behaviour and timeouts, and closes it at once without sending or
// reading anything.
std::expected<void, std::string> connect_to_loopback(std::uint16_t port);

}  // namespace os
