// The notification-area icon of the backend, which follows its state.
#pragma once

#include <cstdint>
#include <string>

#include "app/state.h"

namespace shell {
class Shell;
}

namespace setup {

// Puts the icon with the backend's port in its tooltip into the notification
// area. While the backend runs, a click, or its menu's "Open in Browser",
// opens the backend's address; once it has ended, a click shows the log.
// The menu also has "Show Logs", "Restart Server" and "Quit Wendra Server".
// Logs its success or its error on standard output; never fails the start.
void create_tray_icon(shell::Shell& shell, std::uint16_t port);

// The tooltip for the backend's state: while it starts or runs exactly
// "Wendra Server\nPort: {port}\n\nClick to open"; otherwise what has become
// of it, and that a click shows the log.
std::string tray_tooltip(const app::BackendStatus& status, std::uint16_t port);

// Brings the icon's tooltip up to date with the shared state. Main thread.
void refresh_tray(shell::Shell& shell);

// What a change of the backend's state brings: the tooltip, whether a
// logoff waits for the launcher, and an open that waited for the start to
// settle. Main thread.
void follow_backend_status(shell::Shell& shell);

// What the system shows while a logoff waits for the launcher.
inline constexpr char kStoppingBackendReason[] = "Stopping the Wendra Server backend";

// Opens the backend for the user: its address in the browser while it is
// ready, the same once it is ready while it starts, and the log once it
// has stopped or failed. Main thread.
void open_for_user(shell::Shell& shell);

// The size the log window is first shown at when the user asks for it, in
// logical pixels: about 25 lines of the log under the backend's state.
inline constexpr int kLogWindowWidth = 760;
inline constexpr int kLogWindowHeight = 520;

// Shows the window with the backend's log for reading (see
// Window::show_for_reading); its web view is made then.
void show_logs(shell::Shell& shell);

}  // namespace setup
