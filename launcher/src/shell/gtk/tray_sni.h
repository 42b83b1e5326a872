// The tray icon on Linux desktops: a StatusNotifierItem on the session bus,
// registered with the desktop's StatusNotifierWatcher, with its menu served
// in the dbusmenu protocol the panels speak.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "shell/tray.h"

namespace shell::gtk {

struct TrayIdentity {
  std::string id;     // the application identifier
  std::string title;  // the product name
  int icon_width = 0, icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
};

class StatusNotifierItem {
 public:
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item and registers it with the desktop's watcher, then again
  // with every watcher that appears later: a panel that starts after the
  // launcher, or restarts, shows the icon too. Fails only without a session
  // bus or when the bus refuses the item.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
      const TrayIdentity& identity, TrayIconSpec spec);

  // Why the item could not be registered when it was created (no watcher
  // yet, say); empty when it was.
  const std::string& first_registration_error() const;

  // Whether a panel shows the item now: a watcher has it and says that a
  // host is registered. Known from creation on, and followed as watchers and
  // their hosts come and go.
  bool hosted() const;

  // Shows this tooltip from now on, and tells the panel so.
  void set_tooltip(const TrayTooltip& tooltip);
  // Marks each check item of the menu as it says now.
  void refresh_menu();

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shell::gtk
