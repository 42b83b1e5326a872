// The desktop-notification module: lets pages show a notification. The
// launcher itself never calls it.
#pragma once

#include <expected>
#include <functional>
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

// Shows one notification through the desktop's notification service; `done`
// runs on the main thread. One implementation per OS.
void send_desktop_notification(std::string_view app_name, std::string title, std::string body,
                               std::function<void(std::expected<void, std::string>)> done);

}  // namespace shell
