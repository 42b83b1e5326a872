// The launcher's two front-end commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace app {

struct AppState;

std::string get_backend_url(const AppState& appState);
std::uint16_t get_backend_port(const AppState& appState);
// {"state": "starting" | "ready" | "failed", "message": the failure text or null}
nlohmann::json get_backend_status(const AppState& appState);

// The handler registered with the command bridge: dispatches by exact,
// case-sensitive name and declines every other name.
std::optional<shell::InvokeResult> handle_command(const AppState& appState,
                                                  std::string_view command);

}  // namespace app
