// The Windows window shell (its Platform and its notifications) is still to
// be written. Until it is, the tests of the shell's portable half link these
// stand-ins; none of those tests reaches them, since they run over the fake
// platform and never show a notification.
#include "shell/modules/notification_module.h"
#include "shell/platform.h"

namespace shell {

std::expected<std::unique_ptr<Platform>, std::string> make_platform(App&) {
  return std::unexpected("the Windows window shell is not built yet");
}

void send_desktop_notification(std::string_view, std::string, std::string,
                               std::function<void(std::expected<void, std::string>)> done) {
  done(std::unexpected("the Windows window shell is not built yet"));
}

}  // namespace shell
