// Choosing the backend's port: the first free one of 3001 to 3010.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace backend {

// True if a TCP listener can be set up on 127.0.0.1 at `port` at this
// moment. The answer reserves nothing.
bool is_port_available(std::uint16_t port);

// The first available port from 3001 up, probing no further than needed;
// "No available ports found (3001-3010)" when all ten are taken.
std::expected<std::uint16_t, std::string> find_available_port();

}  // namespace backend
