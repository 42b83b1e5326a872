// What the user sees of the backend's life, and the one place that shows
// it: the tray icon's tooltip and the actions of its menu, the window's
// title when a start has failed, whether a logoff waits for the launcher,
// an open that waits for a start to settle, and the notification when the
// backend is given up. It follows the supervisor's snapshots on the main
// thread, in order, and changes the backend's life only by asking the
// supervisor for a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "shell/tray.h"

namespace shell {
class Shell;
}

namespace presentation {

// The user's "Start at Login" setting, where the desktop keeps it. The
// presentation shows it and changes it for the user; how it is stored is
// the registration's (wired in by the composition).
struct LoginSwitch {
  std::function<std::expected<bool, std::string>()> read;
  std::function<std::expected<void, std::string>(bool)> write;
};

// What the presentation keeps between two snapshots, in the shell's managed
// state. Main thread only.
struct Shown {
  LoginSwitch start_at_login;
  app::BackendSnapshot last;
  // A second start asked for the backend while it was starting: it is
  // opened once the start has settled.
  bool open_when_ready = false;
  // The window's title tells of a failed start.
  bool failure_shown = false;
  bool icon_requested = false;
};

// From now on, every snapshot the supervisor publishes is shown on the main
// thread. Called once, before any start.
void follow_backend(shell::Shell& shell);

// Shows one snapshot: the tooltip, whether a logoff waits for the launcher,
// an open that waited for the start to settle; and, on the change that
// brings it, a failed start after the first (the setup reports the first
// one), a readiness after a failed wait, and the end of the crash restarts.
// Main thread.
void show_backend(shell::Shell& shell, const app::BackendSnapshot& snapshot);

// Reports a failed start of the backend: "[KIVO] ERROR: {message}" on
// standard error, and the window shown with the title "Error: {message}".
// Main thread.
void report_failure(shell::Shell& shell, const std::string& message);

// Puts the icon with the backend's port in its tooltip into the notification
// area. While the backend runs, a click, or its menu's "Open in Browser",
// opens the backend's address; once it has ended, a click shows the log.
// The menu also has "Show Logs", "Restart Server", the check item "Start at
// Login" and "Quit Wendra Server".
// Logs its success or its error on standard output; never fails the start.
// From then on closing the window hides it. When no panel shows the icon,
// says so once and sends a notification with the address and a button that
// shows the window. A start that took over after an upgrade sends instead
// the one notification that says so (with that button while no panel shows
// the icon).
void create_tray_icon(shell::Shell& shell, std::uint16_t port);

// The tooltip for the backend's state: while it starts or runs exactly
// "Wendra Server\nPort: {port}\n\nClick to open"; otherwise what has become
// of it, and that a click shows the log. Its title is the first two lines
// in one, so that a panel that shows only the title shows the port too.
shell::TrayTooltip tray_tooltip(const app::BackendStatus& status, std::uint16_t port);

// The notification's text at a start when no panel shows the tray icon.
std::string no_tray_host_notice(std::uint16_t port);

// The notification's text at the first start of a new version, which took
// over from the version before (see app/succession.h).
std::string updated_notice(std::string_view version);

// The notification's text once the backend has ended too often in a row.
std::string given_up_notice(const app::BackendSnapshot& snapshot);

// What the system shows while a logoff waits for the launcher.
inline constexpr char kStoppingBackendReason[] = "Stopping the Wendra Server backend";

// The user's actions, from the tray's menu or the window's buttons. Main
// thread.
//
// Opens the backend's address in the browser; when no browser opens it, the
// window is shown instead, and the failure returned.
std::expected<void, std::string> open_in_browser(shell::Shell& shell);
// Restarts the backend; refused, with why (and a line), while a start or a
// restart runs already or the launcher exits.
std::expected<void, std::string> restart_backend(shell::Shell& shell);
// Whether the desktop starts the launcher at logon.
std::expected<bool, std::string> start_at_login(shell::Shell& shell);
// Turns that on or off, says so in a line, and shows it in the tray's
// menu; the failure text when the setting cannot be written.
std::expected<void, std::string> set_start_at_login(shell::Shell& shell, bool enabled);

// Opens the backend for the user: its address in the browser while it is
// ready (the window instead while no panel shows the tray icon), the same
// once it is ready while it starts, and the log once it has stopped or
// failed. Main thread.
void open_for_user(shell::Shell& shell);

// The size the log window is first shown at when the user asks for it, in
// logical pixels: about 25 lines of the log under the backend's state.
inline constexpr int kLogWindowWidth = 760;
inline constexpr int kLogWindowHeight = 520;

// Shows the window with the backend's log for reading (see
// Window::show_for_reading); its web view is made then.
void show_logs(shell::Shell& shell);

}  // namespace presentation
