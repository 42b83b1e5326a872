// Notifications on Windows: a notification from the application's tray
// icon, which Windows 10 and later show as a toast in the action centre.
#include "shell/modules/notification_module.h"
#include "shell/win32/tray_win32.h"

namespace shell {

void send_desktop_notification(std::string_view, std::string title, std::string body,
                               std::function<void(std::expected<void, std::string>)> done,
                               std::optional<NotificationAction>) {
  win32::NotifyIcon* icon = win32::NotifyIcon::first();
  if (icon == nullptr) {
    done(std::unexpected("no notification shown: the tray icon is not there"));
    return;
  }
  done(icon->show_balloon(title, body));
}

}  // namespace shell
