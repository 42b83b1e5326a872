// The shell's tray facility: an icon in the desktop's notification area.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

// An item with an empty label is a separator. An item with `checked` is a
// check item: its mark says what `checked` returns when the menu is made,
// each time a panel is about to show it, and after Shell::refresh_tray_menu,
// since what it shows (a setting) may be changed elsewhere too.
struct TrayMenuItem {
  std::string label;
  std::function<void()> on_click;  // runs on the main thread
  std::function<bool()> checked;   // runs on the main thread
};

// What a desktop shows while the pointer rests on the icon. `text` is the
// whole tooltip, line by line, as a notification area that shows one text
// shows it. Desktops that show a title and a description apart get `title`
// as the title and the lines of `text` after its first as the description;
// some of them show the title alone, so it says in one line what matters.
struct TrayTooltip {
  std::string text;
  std::string title;

  bool operator==(const TrayTooltip&) const = default;
};

// An icon shows the application's icon.
struct TrayIconSpec {
  TrayTooltip tooltip;
  std::function<void()> on_activate;  // a primary click; runs on the main thread
  std::vector<TrayMenuItem> menu;
  // A tray host that refused the icon after it was made (one that started
  // later): why. Runs on the main thread.
  std::function<void(const std::string& reason)> on_refused;
};

}  // namespace shell
