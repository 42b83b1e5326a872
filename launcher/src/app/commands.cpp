#include "app/commands.h"

#include "app/state.h"
#include "os/log_file.h"
#include "os/text.h"

namespace app {
namespace {

// `after` as the page sends it: a whole number from 0. A number the page
// wrote with a fraction or beyond 2^64 is refused rather than rounded.
std::optional<std::uint64_t> sequence_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::string get_backend_url(const AppState& appState) {
  const std::uint16_t port = appState.backend.get().port;
  return "http://localhost:" + std::to_string(port);
}

std::uint16_t get_backend_port(const AppState& appState) { return appState.backend.get().port; }

nlohmann::json get_backend_status(const AppState& appState) {
  const BackendStatus status = appState.backend.get().status;
  switch (status.state) {
    case BackendStatus::State::Ready:
      return {{"state", "ready"}, {"message", nullptr}};
    case BackendStatus::State::Failed:
      return {{"state", "failed"}, {"message", status.message}};
    case BackendStatus::State::Stopped:
      return {{"state", "stopped"}, {"message", status.message}};
    case BackendStatus::State::Restarting:
      return {{"state", "restarting"}, {"message", nullptr}};
    case BackendStatus::State::Starting:
      break;
  }
  // Here rather than under a default label, so that -Wswitch still reports a
  // state added later without a case of its own.
  return {{"state", "starting"}, {"message", nullptr}};
}

shell::InvokeResult get_backend_logs(const AppState& appState, const nlohmann::json& args) {
  const auto after =
      args.is_object() && args.contains("after") ? sequence_number(args["after"]) : std::nullopt;
  if (!after) {
    return std::unexpected(
        R"(get_backend_logs expects {"after": <sequence number>}: a whole number, 0 or more)");
  }
  const LogSlice slice = appState.backend_log.after(*after);
  nlohmann::json entries = nlohmann::json::array();
  for (const LogEntry& entry : slice.entries) {
    // The text goes as a JSON string: the page shows it as text, whatever
    // markup the backend's clients put in it.
    entries.push_back({{"seq", entry.seq},
                       {"stream", entry.stream == LogStream::Stderr ? "stderr" : "stdout"},
                       {"time", entry.time_ms},
                       {"text", entry.text}});
  }
  return nlohmann::json{
      {"entries", std::move(entries)}, {"next", slice.next}, {"dropped", slice.dropped}};
}

nlohmann::json get_log_file(const os::LogFile* log_file) {
  const auto file = log_file != nullptr ? log_file->current() : std::nullopt;
  return {{"path", file ? nlohmann::json(os::path_text(*file)) : nlohmann::json(nullptr)}};
}

std::optional<shell::InvokeResult> handle_command(const AppState& appState,
                                                  std::string_view command,
                                                  const nlohmann::json& args,
                                                  const os::LogFile* log_file) {
  if (command == "get_backend_url") return nlohmann::json(get_backend_url(appState));
  if (command == "get_backend_port") return nlohmann::json(get_backend_port(appState));
  if (command == "get_backend_status") return get_backend_status(appState);
  if (command == "get_backend_logs") return get_backend_logs(appState, args);
  if (command == "get_log_file") return get_log_file(log_file);
  return std::nullopt;
}

}  // namespace app
