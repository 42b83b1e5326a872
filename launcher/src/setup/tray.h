// The notification-area icon of a started backend.
#pragma once

#include <cstdint>

namespace shell {
class Shell;
}

namespace setup {

// Puts the icon with the backend's port in its tooltip into the notification
// area: a click, or its menu's "Open in Browser", opens the backend's address;
// "Quit Wendra Server" asks the application to exit. Logs its success or its
// error on standard output; never fails the start.
void create_tray_icon(shell::Shell& shell, std::uint16_t port);

}  // namespace setup
