/*
 * Answers the notification commands of pages: the permission queries get a fixed yes at once, and
 * whatever remains is treated as `notify` and passed to send_desktop_notification, whose result
 * reaches the page through the moved responder. All commands are also the default set, so a grant
 * that lists none covers them all.
 */
#include "shell/modules/notification_module.h"

#include "shell/shell.h"

namespace shell {
namespace {

constexpr std::string_view kCommands[] = {"notify", "is_permission_granted", "request_permission",
                                          "permission_state"};

// Missing, non-string and non-object arguments all read as empty, so a wrong type is not told
// apart from absence.
std::string string_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return {};
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::span<const std::string_view> NotificationModule::commands() const { return kCommands; }
std::span<const std::string_view> NotificationModule::default_commands() const { return kCommands; }

void NotificationModule::invoke(Shell& shell, std::string_view command, const nlohmann::json& args,
                                const ModuleGrant&, Responder respond) {
  // The desktop asks nobody's permission to show a notification, so every
  // page the capability covers has it.
  if (command == "is_permission_granted") return respond(nlohmann::json(true));
  if (command == "request_permission" || command == "permission_state") {
    return respond(nlohmann::json("granted"));
  }
  std::string title = string_arg(args, "title");
  // Only the title is required; an absent body is sent as an empty one.
  if (title.empty()) return respond(std::unexpected("notify needs a non-empty `title`"));
  send_desktop_notification(shell.manifest().product_name, std::move(title),
                            string_arg(args, "body"),
                            [respond = std::move(respond)](std::expected<void, std::string> sent) {
                              // Success resolves with JSON null; a failure passes the sender's
                              // message on.
                              respond(sent ? InvokeResult(nlohmann::json())
                                           : InvokeResult(std::unexpected(sent.error())));
                            });
}

}  // namespace shell
