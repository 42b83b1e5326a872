/*
 * Answers one command itself, opening the log folder, and passes each other command to the app's
 * handler with the shared state.
 */
#include "composition/command_handler.h"

#include "app/commands.h"
#include "app/state.h"
#include "os/log_file.h"
#include "shell/shell.h"

namespace composition {
namespace {

shell::InvokeResult open_log_folder(shell::Shell& shell) {
  const auto file = os::current_log_file();
  if (!file) return std::unexpected("the launcher keeps no log file");
  auto opened = shell.open_folder(file->parent_path());
  if (!opened) return std::unexpected(opened.error());
  // Success has nothing to report, so it is JSON null; both failures come back as the error
  // instead.
  return nlohmann::json(nullptr);
}

}  // namespace

std::optional<shell::InvokeResult> on_command(shell::Shell& shell, std::string_view command,
                                              const nlohmann::json& args) {
  if (command == "open_log_folder") return open_log_folder(shell);
  return app::handle_command(shell.state<app::AppState>(), command, args);
}

}  // namespace composition
