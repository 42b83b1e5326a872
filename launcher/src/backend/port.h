// Choosing the backend's port: the first free one of 3001 to 3010.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace backend {

// True if a TCP listener can be set up on 127.0.0.1 at `port` at this
// moment and no other program listens at the port on a wildcard address or
// on [::1]. The answer reserves nothing.
bool is_port_available(std::uint16_t port);

// The rule behind it, from what binding each address gave (nothing: the
// system has no such address). Windows lets a loopback bind succeed while
// another program holds 0.0.0.0 or [::] at the port, so a free loopback
// alone is not enough: our backend would take that program's IPv4 loopback
// traffic, and a browser that tries ::1 first would open its page. The same
// browser reaches a program that listens on [::1] alone (a development
// server bound to "localhost"), which Windows does not let a wildcard bind
// notice: so [::1] is asked too.
bool port_is_free(std::optional<bool> loopback, std::optional<bool> any_ipv4,
                  std::optional<bool> any_ipv6, std::optional<bool> loopback_ipv6);

// The first available port from 3001 up, probing no further than needed;
// "No available ports found (3001-3010)" when all ten are taken.
std::expected<std::uint16_t, std::string> find_available_port();

}  // namespace backend
