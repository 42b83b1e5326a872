// The tray icon on Windows: an icon in the notification area, owned by a
// window of the shell that receives its clicks.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/tray.h"

namespace shell::win32 {

// The message the notification area sends the owner window for the icon's
// mouse events.
constexpr UINT kTrayCallbackMessage = WM_APP + 2;

class NotifyIcon {
 public:
  ~NotifyIcon();  // takes the icon out of the notification area
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Adds the icon; `id` tells the owner's callbacks apart. The object is
  // made even when the notification area refuses the icon (at logon it is
  // often not there yet): `added()` is then false, and `error` says why.
  static std::unique_ptr<NotifyIcon> create(HWND owner, UINT id, HICON icon, TrayIconSpec spec,
                                            std::string* error = nullptr);

  // Whether the notification area shows the icon, as far as the program
  // knows.
  bool added() const { return added_; }

  // Adds the icon again: Explorer forgets every icon when it restarts (the
  // owner hears "TaskbarCreated"), and one refused at logon is retried.
  // True when the notification area took it.
  bool add_again();

  // Shows `icon` instead, at the size a change of DPI asks for.
  void set_image(HICON icon);
  // The large icon that notifications show; without one, the tray's.
  void set_notification_image(HICON icon) { notification_image_ = icon; }
  void set_tooltip(const TrayTooltip& tooltip);

  // A kTrayCallbackMessage: false when it is for another icon. `time` is the
  // message's own (GetMessageTime), not when it was handled.
  bool on_callback(WPARAM wparam, LPARAM lparam, LONG time);

  // Shows a notification (a balloon, or a toast on Windows 10 and later)
  // from the icon; a longer title or text is cut to what the system takes.
  std::expected<void, std::string> show_balloon(std::string_view title, std::string_view text);

  // The program's first icon that still exists, which notifications come
  // from; null when it has none. Main thread only.
  static NotifyIcon* first();

 private:
  NotifyIcon(NOTIFYICONDATAW data, TrayIconSpec spec) : data_(data), spec_(std::move(spec)) {}
  bool add();
  void use_version_4();
  // Changes what `flags` name; the tooltip is always sent along, or the
  // shell may stop showing it on hover.
  bool modify(NOTIFYICONDATAW data, UINT flags);
  void activate(LONG time);
  void show_menu(POINT at);

  NOTIFYICONDATAW data_;
  TrayIconSpec spec_;
  HICON notification_image_ = nullptr;  // the owner's
  // Version 4 reports a click as one selection, a menu request as one
  // WM_CONTEXTMENU, and the icon's id in the message's high word; without
  // it (a shell that refused it) the raw mouse messages stand for them.
  bool version_4_ = false;
  bool added_ = false;
  // The message time of the last activation; none before the first.
  std::optional<LONG> last_activation_;
};

}  // namespace shell::win32
