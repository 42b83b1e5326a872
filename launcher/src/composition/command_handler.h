// The launcher's answer to the page's own commands: the shell's command
// bridge hands over what no module claims, and the shared state answers.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace composition {

std::optional<shell::InvokeResult> on_command(shell::Shell& shell, std::string_view command,
                                              const nlohmann::json& args);

}  // namespace composition
