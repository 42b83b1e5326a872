// The tray icon on Windows: an icon in the notification area, owned by a
// window of the shell that receives its clicks.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <expected>
#include <memory>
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

  // Adds the icon; `id` tells the owner's callbacks apart.
  static std::expected<std::unique_ptr<NotifyIcon>, std::string> create(HWND owner, UINT id,
                                                                        HICON icon,
                                                                        TrayIconSpec spec);

  UINT id() const { return data_.uID; }

  // Explorer forgets every icon when it restarts; the owner adds it again
  // when it hears "TaskbarCreated".
  void add_again();

  // A kTrayCallbackMessage for this icon: `event` is the mouse message.
  void on_callback(UINT event);

 private:
  NotifyIcon(NOTIFYICONDATAW data, TrayIconSpec spec) : data_(data), spec_(std::move(spec)) {}
  void show_menu();

  NOTIFYICONDATAW data_;
  TrayIconSpec spec_;
};

}  // namespace shell::win32
