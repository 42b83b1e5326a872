// The user's action the main thread handles now, as the desktop told it: a
// click on the tray icon or its menu, or a second start. A window that is
// shown for it comes to the front with the keyboard focus, even over the
// window the user was in; one shown for no action of the user's (a failure
// report) leaves the focus where it is, as the window manager decides.
#pragma once

#include <cstdint>
#include <string>

namespace shell::gtk {

struct UserAction {
  // The X server time of the click or key press that asked; 0 when the
  // desktop did not say (some panels send none).
  std::uint32_t time = 0;
  // The desktop's token for the start that asked, which a second start
  // passes on: XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11.
  // A Wayland compositor focuses a window, or lets a browser come to the
  // front, only with such a token. Empty when there is none.
  std::string startup_id;
};

// The action being handled, or null outside one. Main thread only.
const UserAction* current_user_action();
// The startup token of the action being handled; null outside one or when
// it has none. Main thread only.
const char* current_startup_id();

// While it lives, `action` is the one being handled; they nest.
class HandlingUserAction {
 public:
  explicit HandlingUserAction(UserAction action);
  ~HandlingUserAction();
  HandlingUserAction(const HandlingUserAction&) = delete;
  HandlingUserAction& operator=(const HandlingUserAction&) = delete;

 private:
  UserAction action_;
  const UserAction* outer_;
};

}  // namespace shell::gtk
