// TCP on the IPv4 loopback interface: the probe of a free port and the
// connection that tells whether the backend listens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace os {

// True when a TCP listener can be set up on 127.0.0.1 at `port` right now.
// No address-reuse option is set, so a port another program listens on, or
// holds in TIME_WAIT, is not free. The socket is closed before returning.
bool can_listen_on_loopback(std::uint16_t port);

// Opens a TCP connection to 127.0.0.1 at `port` with the system's own
// blocking behaviour and timeouts, and closes it at once without sending or
// reading anything.
std::expected<void, std::string> connect_to_loopback(std::uint16_t port);

}  // namespace os
