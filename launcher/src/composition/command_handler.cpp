/*
 * Answers the page's commands about the launcher itself. The dispatcher compares the name with
 * each known command, and the helper it picks turns the outcome into JSON or an error text; other
 * names go on to app::handle_command with the shared state. The helpers hold no state of their own
 * and reach the logs, the backend's state and the presentation through the shell.
 */
#include "composition/command_handler.h"

#include "app/commands.h"
#include "app/logs.h"
#include "app/state.h"
#include "os/log_file.h"
#include "presentation/presentation.h"
#include "shell/shell.h"

namespace composition {
namespace {

shell::InvokeResult open_log_folder(shell::Shell& shell) {
  const os::LogFile* log_file = app::logs_of(shell).file;
  // A missing log file object and a file without a current path both become nullopt here, so the
  // one check below refuses both.
  const auto file = log_file != nullptr ? log_file->current() : std::nullopt;
  if (!file) return std::unexpected("the launcher keeps no log file");
  auto opened = shell.open_folder(file->parent_path());
  if (!opened) return std::unexpected(opened.error());
  return nlohmann::json(nullptr);
}

// Only while the backend is ready: its address answers nothing else.
shell::InvokeResult open_in_browser(shell::Shell& shell) {
  if (shell.state<app::AppState>().backend.get().status.state != app::BackendStatus::State::Ready) {
    return std::unexpected("the server is not ready");
  }
  auto opened = presentation::open_in_browser(shell);
  if (!opened) return std::unexpected(opened.error());
  return nlohmann::json(nullptr);
}

shell::InvokeResult restart_server(shell::Shell& shell) {
  if (auto restarted = presentation::restart_backend(shell); !restarted) {
    return std::unexpected(restarted.error());
  }
  return nlohmann::json(nullptr);
}

shell::InvokeResult start_at_login(shell::Shell& shell) {
  const auto enabled = presentation::start_at_login(shell);
  if (!enabled) return std::unexpected(enabled.error());
  return nlohmann::json{{"enabled", *enabled}};
}

shell::InvokeResult set_start_at_login(shell::Shell& shell, const nlohmann::json& args) {
  // The order matters: args is const, and operator[] on a const JSON object needs the key to
  // exist, so contains() comes first. Nothing is coerced: {"enabled": 1} is refused, since a
  // number is no boolean.
  if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean()) {
    return std::unexpected(R"(set_start_at_login expects {"enabled": true | false})");
  }
  if (auto set = presentation::set_start_at_login(shell, args["enabled"].get<bool>()); !set) {
    return std::unexpected(set.error());
  }
  // Reads the setting back instead of echoing the request, so a failed read is reported as an
  // error even though the write went through.
  return start_at_login(shell);
}

}  // namespace

// Names must match exactly. Each branch here returns a filled optional, even for an error, so an
// empty one can come only from the final call.
std::optional<shell::InvokeResult> on_command(shell::Shell& shell, std::string_view command,
                                              const nlohmann::json& args) {
  if (command == "open_log_folder") return open_log_folder(shell);
  if (command == "open_in_browser") return open_in_browser(shell);
  if (command == "restart_server") return restart_server(shell);
  if (command == "get_start_at_login") return start_at_login(shell);
  if (command == "set_start_at_login") return set_start_at_login(shell, args);
  if (command == "quit") {
    // The answer goes out before the loop ends: the exit handler stops the
    // backend first.
    shell.request_exit();
    return nlohmann::json(nullptr);
  }
  return app::handle_command(shell.state<app::AppState>(), command, args, app::logs_of(shell).file);
}

}  // namespace composition
