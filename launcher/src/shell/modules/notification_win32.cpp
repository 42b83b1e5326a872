// Notifications on Windows. Pages are what call the notification module,
// and the Windows shell does not host the web view yet, so nothing can ask
// for one; the call says so rather than pretending to have shown it.
#include "shell/modules/notification_module.h"

namespace shell {

void send_desktop_notification(std::string_view, std::string, std::string,
                               std::function<void(std::expected<void, std::string>)> done) {
  done(std::unexpected("desktop notifications are not available on Windows yet"));
}

}  // namespace shell
