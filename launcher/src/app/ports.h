// The loopback ports the backend may listen on. The page is told the first
// of them before the backend has a port, so the range belongs to the
// application rather than to the port selection alone.
#pragma once

#include <cstdint>

namespace app {

inline constexpr std::uint16_t kFirstBackendPort = 3001;
inline constexpr std::uint16_t kLastBackendPort = 3010;

}  // namespace app
