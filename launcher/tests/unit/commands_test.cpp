/*
 * Checks the launcher's command dispatcher by calling it directly with an app state, a command
 * name and JSON arguments. Each test builds its own state, changes the backend record or appends
 * to the log, then compares the answers with exact JSON. Answers have two layers: an outer
 * optional that is empty when no command has the name, and an inner result that holds either a
 * JSON value or an error text. Log polling is covered from an empty log through to entries lost
 * from a full ring.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "app/commands.h"
#include "app/state.h"
#include "os/paths.h"
#include "os/process.h"

namespace {

using nlohmann::json;

// Arguments default to an empty object, so commands that take none can be called by name alone.
std::optional<shell::InvokeResult> call(const app::AppState& state, std::string_view command,
                                        const json& args = json::object()) {
  return app::handle_command(state, command, args);
}

TEST(Commands, AnswerTheInitialPortUntilSetupRecordsAnother) {
  app::AppState state;
  // dump() gives JSON text, so the port appears as a bare number while the URL below keeps its
  // quotes.
  EXPECT_EQ(call(state, "get_backend_port")->value().dump(), "3001");
  EXPECT_EQ(call(state, "get_backend_url")->value().dump(), "\"http://localhost:3001\"");

  state.backend.set({.port = 3003});
  EXPECT_EQ(call(state, "get_backend_port")->value().dump(), "3003");
  EXPECT_EQ(app::get_backend_url(state), "http://localhost:3003");

  state.backend.set({.port = 65535});
  EXPECT_EQ(app::get_backend_url(state), "http://localhost:65535");
}

TEST(Commands, DispatchIsExactAndCaseSensitive) {
  app::AppState state;
  // Near misses in case, surrounding spaces and length, plus the empty name: each must leave the
  // outer optional empty rather than return an error.
  for (const char* name :
       {"get_backend_URL", "Get_backend_port", "get_backend_port ", " get_backend_url",
        "get_backend", "get_backend_Status", "get_backend_log", "get_backend_logs ", ""}) {
    EXPECT_FALSE(call(state, name).has_value()) << '"' << name << '"';
  }
}

TEST(Commands, StatusAnswersEveryStateOfTheBackend) {
  app::AppState state;
  // The expected texts list "message" before "state" because nlohmann::json sorts object keys by
  // default, and dump() is compared character by character.
  EXPECT_EQ(call(state, "get_backend_status")->value().dump(),
            R"({"message":null,"state":"starting"})");
  using State = app::BackendStatus::State;
  // An empty message must be answered as null, not as an empty string.
  const std::pair<app::BackendStatus, const char*> cases[] = {
      {{State::Failed, "No available ports found (3001-3010)"},
       R"j({"message":"No available ports found (3001-3010)","state":"failed"})j"},
      {{State::Ready, {}}, R"({"message":null,"state":"ready"})"},
      {{State::Stopped, "exit code 1"}, R"({"message":"exit code 1","state":"stopped"})"},
      {{State::Stopped, "signal 9"}, R"({"message":"signal 9","state":"stopped"})"},
      {{State::Restarting, {}}, R"({"message":null,"state":"restarting"})"},
      {{State::Starting, {}}, R"({"message":null,"state":"starting"})"},
  };
  for (const auto& [status, answer] : cases) {
    state.backend.set({.status = status});
    EXPECT_EQ(call(state, "get_backend_status")->value().dump(), answer);
  }
}

TEST(Commands, LogsAnswerTheEntriesAfterTheNumberGiven) {
  app::AppState state;
  EXPECT_EQ(call(state, "get_backend_logs", {{"after", 0}})->value(),
            json::parse(R"({"entries":[],"next":0,"dropped":0})"));

  app::LogLines lines;
  lines.add(app::LogStream::Stdout, "listening on 3001");
  // Markup and quotes must come back verbatim as text; the backslashes in the expected JSON are
  // only its string escaping.
  lines.add(app::LogStream::Stderr, R"x(GET /<img src=x onerror="invoke('process:execute')">)x");
  lines.add(app::LogStream::Stdout, "caf\xC3\xA9");
  state.backend_log.append(lines, 1767225600000);
  EXPECT_EQ(call(state, "get_backend_logs", {{"after", 0}})->value(), json::parse(R"({
      "entries": [
        {"seq": 1, "stream": "stdout", "time": 1767225600000, "text": "listening on 3001"},
        {"seq": 2, "stream": "stderr", "time": 1767225600000,
         "text": "GET /<img src=x onerror=\"invoke('process:execute')\">"},
        {"seq": 3, "stream": "stdout", "time": 1767225600000, "text": "caf\u00e9"}],
      "next": 3, "dropped": 0})"));
  // The page's next poll: only what is newer; and nothing new keeps its number.
  EXPECT_EQ(call(state, "get_backend_logs", {{"after", 2}})->value()["entries"][0]["seq"], 3);
  // Polling with the last number seen returns that same number as next, so a client can keep
  // passing next back as after.
  EXPECT_EQ(call(state, "get_backend_logs", {{"after", 3}})->value(),
            json::parse(R"({"entries":[],"next":3,"dropped":0})"));
  // Members besides `after` are ignored.
  EXPECT_EQ(
      call(state, "get_backend_logs", json::parse(R"({"after":2,"limit":1})"))->value()["next"], 3);

  // With N = kMaxEntries, this adds 3N entries to the first 3, so the last number is 3N + 3. The
  // ring keeps the newest N, starting at 2N + 4, so a reader that stopped at 3 has missed 4 to 2N
  // + 3, which is 2N entries.
  for (std::size_t i = 0; i < app::LogRing::kMaxEntries; ++i) state.backend_log.append(lines, 0);
  const json after_loss = call(state, "get_backend_logs", {{"after", 3}})->value();
  EXPECT_EQ(after_loss["dropped"], 2 * app::LogRing::kMaxEntries);
  EXPECT_EQ(after_loss["entries"][0]["seq"], 2 * app::LogRing::kMaxEntries + 4);
  EXPECT_EQ(after_loss["next"], 3 * app::LogRing::kMaxEntries + 3);
}

TEST(Commands, LogsRefuseAnAfterThatIsNoSequenceNumber) {
  app::AppState state;
  // Covers a missing or misspelt key, arguments that are not an object, and values that are
  // negative, fractional, too large or of another type.
  for (const char* args : {R"({})", R"(null)", R"([0])", R"({"After":0})", R"({"after":null})",
                           R"({"after":-1})", R"({"after":1.5})", R"({"after":1e30})",
                           R"({"after":"3"})", R"({"after":true})", R"({"after":[3]})"}) {
    const auto answer = call(state, "get_backend_logs", json::parse(args));
    // The command is known, so the outer optional must be filled and the refusal must sit in the
    // inner result.
    ASSERT_TRUE(answer.has_value()) << args;
    ASSERT_FALSE(answer->has_value()) << args;
    EXPECT_EQ(answer->error(),
              R"(get_backend_logs expects {"after": <sequence number>}: a whole number, 0 or more)")
        << args;
  }
  // The largest unsigned 64-bit number is still a valid position, even though no entry has reached
  // it.
  EXPECT_TRUE(call(state, "get_backend_logs", json::parse(R"({"after":18446744073709551615})"))
                  ->has_value());
}

}  // namespace
