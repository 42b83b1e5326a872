// The launcher's front-end commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace os {
class LogFile;
}

namespace app {

struct AppState;

std::string get_backend_url(const AppState& appState);
std::uint16_t get_backend_port(const AppState& appState);
// {"state": "starting" | "ready" | "failed" | "stopped" | "restarting",
//  "message": the failure text when failed, how the backend ended when
//  stopped ("exit code N", "signal N"), else null}
nlohmann::json get_backend_status(const AppState& appState);
// `args` {"after": a sequence number, 0 for everything}:
// {"entries": [{"seq", "stream": "stdout" | "stderr", "time": ms since the
//  Unix epoch, "text"}...], "next": the sequence number to ask after next,
//  "dropped": how many entries after `after` have left the log already};
// an error text when `after` is missing or not a whole number from 0.
shell::InvokeResult get_backend_logs(const AppState& appState, const nlohmann::json& args);

// {"path": the log file written now} or {"path": null} when the launcher
// keeps none (`file` null, or not written).
nlohmann::json get_log_file(const os::LogFile* file);

// The handler registered with the command bridge: dispatches by exact,
// case-sensitive name and declines every other name.
// `log_file` is the launcher's, null when it keeps none.
std::optional<shell::InvokeResult> handle_command(const AppState& appState,
                                                  std::string_view command,
                                                  const nlohmann::json& args,
                                                  const os::LogFile* log_file = nullptr);

}  // namespace app
