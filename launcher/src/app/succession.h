// A start that takes over from the launcher it replaces: after an upgrade,
// the launcher that ran the version before starts the new one, stops its
// backend and ends; the new one takes the data area's lock once it has gone.
#pragma once

#include <cstdint>

namespace app {

struct Succession {
  std::uint32_t predecessor = 0;  // its process id; 0 for an ordinary start
  std::uint16_t port = 0;         // its backend's port, taken again when free

  bool taking_over() const { return predecessor != 0; }
};

}  // namespace app
