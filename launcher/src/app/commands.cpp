#include "app/commands.h"

#include "app/state.h"

namespace app {

std::string get_backend_url(const AppState& appState) {
  const std::uint16_t port = appState.backend_port.get();
  return "http://localhost:" + std::to_string(port);
}

std::uint16_t get_backend_port(const AppState& appState) { return appState.backend_port.get(); }

nlohmann::json get_backend_status(const AppState& appState) {
  const BackendStatus status = appState.backend_status.get();
  switch (status.state) {
    case BackendStatus::State::Ready:
      return {{"state", "ready"}, {"message", nullptr}};
    case BackendStatus::State::Failed:
      return {{"state", "failed"}, {"message", status.message}};
    case BackendStatus::State::Starting:
      break;
  }
  // Here rather than under a default label, so that -Wswitch still reports a
  // state added later without a case of its own.
  return {{"state", "starting"}, {"message", nullptr}};
}

std::optional<shell::InvokeResult> handle_command(const AppState& appState,
                                                  std::string_view command) {
  if (command == "get_backend_url") return nlohmann::json(get_backend_url(appState));
  if (command == "get_backend_port") return nlohmann::json(get_backend_port(appState));
  if (command == "get_backend_status") return get_backend_status(appState);
  return std::nullopt;
}

}  // namespace app
