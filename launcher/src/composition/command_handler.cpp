#include "composition/command_handler.h"

#include "app/commands.h"
#include "app/state.h"
#include "shell/shell.h"

namespace composition {

std::optional<shell::InvokeResult> on_command(shell::Shell& shell, std::string_view command,
                                              const nlohmann::json& args) {
  return app::handle_command(shell.state<app::AppState>(), command, args);
}

}  // namespace composition
