// The desktop-notification module: lets pages show a notification. The
// launcher itself never calls it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/bridge.h"

namespace shell {

class NotificationModule final : public Module {
 public:
  std::string_view name() const override { return "notification"; }
  std::span<const std::string_view> commands() const override;
  std::span<const std::string_view> default_commands() const override;
  void invoke(Shell& shell, std::string_view command, const nlohmann::json& args,
              const ModuleGrant& grant, Responder respond) override;
};

// A button of a notification: `on_invoke` runs on the main thread when the
// user clicks it.
struct NotificationAction {
  std::string key;
  std::string label;
  std::function<void()> on_invoke;
};

// Shows one notification through the desktop's notification service; `done`
// runs on the main thread. With `action`, the notification offers it where
// the desktop shows buttons (Linux; Windows shows a balloon without one).
// One implementation per OS.
void send_desktop_notification(std::string_view app_name, std::string title, std::string body,
                               std::function<void(std::expected<void, std::string>)> done,
                               std::optional<NotificationAction> action = std::nullopt);

}  // namespace shell
