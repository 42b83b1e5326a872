// The shell's tray facility: an icon in the desktop's notification area.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

// An item with an empty label is a separator.
struct TrayMenuItem {
  std::string label;
  std::function<void()> on_click;  // runs on the main thread
};

// An icon shows the application's icon. Its tooltip's first line is its
// title; desktops that show a title and a description separately get the
// rest as the description.
struct TrayIconSpec {
  std::string tooltip;
  std::function<void()> on_activate;  // a primary click; runs on the main thread
  std::vector<TrayMenuItem> menu;
};

}  // namespace shell
