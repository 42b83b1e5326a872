#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/log_ring.h"
#include "backend/readiness.h"
#include "app/logs.h"
#include "backend/relay.h"
#include "os/tasks.h"
#include "support/captured_output.h"

namespace {

// The launcher's own lines about the backend; the backend's lines are the
// Relay tests' (below), through a real process.
TEST(RelayMessage, TheRunnersErrorsAndTheEndHaveTheLaunchersTag) {
  const std::string tag = app::Logs().launcher.tag();
  EXPECT_EQ(
      backend::runner_error_message("reading stdout failed: Bad file descriptor (os error 9)", tag),
      "[KIVO] Sidecar error: reading stdout failed: Bad file descriptor (os error 9)");
  const std::pair<os::Termination, std::string> ends[] = {
      {{3, std::nullopt}, "[KIVO] Server sidecar exited: { code: 3, signal: none }"},
      {{std::nullopt, SIGKILL}, "[KIVO] Server sidecar exited: { code: none, signal: 9 }"},
  };
  for (const auto& [how, text] : ends) EXPECT_EQ(backend::ended_message(how, tag), text);
}

// The readiness wait's counting, with the connection faked: which attempt
// succeeds decides the progress lines and the number of pauses.
struct ReadinessCase {
  int ready_at;  // 0: never
  int pauses;
  std::string progress;
};

TEST(WaitForBackend, ProgressLinesAndPausesFollowTheAttempts) {
  const ReadinessCase cases[] = {
      {1, 0, ""},
      {5, 4, ""},
      {7, 6, "[KIVO]   Health check attempt 5/30\n"},
      {0, 30,
       "[KIVO]   Health check attempt 5/30\n[KIVO]   Health check attempt 10/30\n"
       "[KIVO]   Health check attempt 15/30\n[KIVO]   Health check attempt 20/30\n"
       "[KIVO]   Health check attempt 25/30\n[KIVO]   Health check attempt 30/30\n"},
  };
  for (const ReadinessCase& c : cases) {
    int attempts = 0, pauses = 0;
    testing_support::CapturedOutput out(STDOUT_FILENO);
    const auto result = backend::wait_for_backend(
        3004,
        {.connect = [&](std::uint16_t port) { return port == 3004 && ++attempts == c.ready_at; },
         .pause =
             [&](std::chrono::milliseconds pause) {
               EXPECT_EQ(pause, std::chrono::milliseconds(500));
               ++pauses;
               return true;
             }},
        app::Logs().launcher);
    const std::string text = out.finish();

    std::string expected = "[KIVO] Waiting for backend to be ready on port 3004...\n" + c.progress;
    if (c.ready_at != 0) {
      EXPECT_EQ(result, backend::WaitEnd::Ready);
      expected += "[KIVO] Backend server is ready on port 3004!\n";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Backend server failed to start after 30 seconds on port 3004");
      EXPECT_EQ(attempts, 30);
    }
    EXPECT_EQ(text, expected) << "ready at " << c.ready_at;
    EXPECT_EQ(pauses, c.pauses) << "ready at " << c.ready_at;
  }
}

// A pause that says the launcher is asked to exit ends the wait there, with
// no further attempt, line or failure.
TEST(WaitForBackend, PauseThatRefusesEndsTheWait) {
  int attempts = 0;
  testing_support::CapturedOutput out(STDOUT_FILENO);
  const auto result =
      backend::wait_for_backend(3004,
                                {.connect = [&](std::uint16_t) { return ++attempts, false; },
                                 .pause = [&](std::chrono::milliseconds) { return attempts < 7; }},
                                app::Logs().launcher);
  EXPECT_EQ(out.finish(),
            "[KIVO] Waiting for backend to be ready on port 3004...\n"
            "[KIVO]   Health check attempt 5/30\n");
  EXPECT_EQ(result, backend::WaitEnd::ExitRequested);
  EXPECT_EQ(attempts, 7);
}

// A task runner and a log, as the launcher gives the relay.
struct RelayFixture {
  // Runs `script` under /bin/sh as the backend and waits until the relay
  // has ended; `ended` is how the relay said the backend ended. With
  // `keep_log` false the relay is given no log.
  void relay(const std::string& script, bool keep_log = true) {
    auto spawned = os::spawn({.program = "/bin/sh", .args = {"-c", script}});
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    const app::Logs logs;
    backend::start_relay(tasks, std::move(spawned->events),
                         {.launcher = logs.launcher, .ring = keep_log ? &log : nullptr},
                         [this](const os::Termination& how) {
                           // The last lines are in the log by now.
                           lines_when_ended = log.after(0).entries.size();
                           ended = how;
                         });
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(20))) << "the relay did not end";
  }

  // The log's texts of one stream, in order.
  std::vector<std::string> kept(app::LogStream stream) {
    std::vector<std::string> texts;
    for (const app::LogEntry& entry : log.after(0).entries) {
      if (entry.stream == stream) texts.push_back(entry.text);
    }
    return texts;
  }

  app::LogRing log;
  os::TaskRunner tasks;
  std::optional<os::Termination> ended;
  std::size_t lines_when_ended = 0;
};

// The relay's thread, the runner and the log together, as they run in the
// launcher (the sanitized builds run this one too).
TEST(Relay, CopiesEveryLineToItsStreamAndTheLogThenTellsTheEnd) {
  RelayFixture fixture;

  testing_support::CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
  const auto before = std::chrono::system_clock::now();
  fixture.relay(
      "i=0; while [ $i -lt 2000 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done;"
      " printf tail; exit 3");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(fixture.ended.has_value()) << "the end was not told";
  EXPECT_EQ(fixture.ended->exit_code, 3);
  EXPECT_EQ(fixture.lines_when_ended, 4001u) << "told before the last lines were kept";
  const std::string& stdout_text = out.finish();
  const std::string& stderr_text = err.finish();

  std::string want_out, want_err;
  std::vector<std::string> want_kept_out, want_kept_err;
  for (int i = 0; i < 2000; ++i) {
    want_out += "[SERVER] out " + std::to_string(i) + "\n\n";
    want_err += "[SERVER] err " + std::to_string(i) + "\n\n";
    want_kept_out.push_back("out " + std::to_string(i));
    want_kept_err.push_back("err " + std::to_string(i));
  }
  want_out += "[SERVER] tail\n[KIVO] Server sidecar exited: { code: 3, signal: none }\n";
  want_kept_out.push_back("tail");
  EXPECT_EQ(stdout_text, want_out);
  EXPECT_EQ(stderr_text, want_err);

  // The two pipes' lines interleave as they were read; each stream's stay
  // in order, and the numbers run without a gap.
  EXPECT_EQ(fixture.kept(app::LogStream::Stdout), want_kept_out);
  EXPECT_EQ(fixture.kept(app::LogStream::Stderr), want_kept_err);
  const app::LogSlice all = fixture.log.after(0);
  ASSERT_EQ(all.entries.size(), 4001u);
  EXPECT_EQ(all.next, 4001u);
  using std::chrono::milliseconds;
  for (std::size_t i = 0; i < all.entries.size(); ++i) {
    ASSERT_EQ(all.entries[i].seq, i + 1);
    ASSERT_GE(milliseconds(all.entries[i].time_ms),
              std::chrono::duration_cast<milliseconds>(before.time_since_epoch()));
    ASSERT_LE(milliseconds(all.entries[i].time_ms), after.time_since_epoch());
  }
}

// Each line reaches the streams as before, the relay's empty line after it
// included, and the log once, repaired, without prefix or terminator, and
// with its markup as plain text. A relay given no log writes the same.
TEST(Relay, KeepsEachLineOnceWithoutItsTerminator) {
  const struct {
    const char* printf_argument;
    bool to_stderr;
    std::string relayed;
    std::string kept;
  } lines[] = {
      {R"('crlf\r\n')", false, "[SERVER] crlf\r\n\n", "crlf"},
      {R"('a\377b\n')", false,
       "[SERVER] a\xEF\xBF\xBD"
       "b\n\n",
       "a\xEF\xBF\xBD"
       "b"},
      {R"('\n')", false, "[SERVER] \n\n", ""},
      {R"('  indented, trailing \n')", false, "[SERVER]   indented, trailing \n\n",
       "  indented, trailing "},
      {R"('</pre><script>kivo.invoke("x")</script>\n')", true,
       "[SERVER] </pre><script>kivo.invoke(\"x\")</script>\n\n",
       "</pre><script>kivo.invoke(\"x\")</script>"},
      {R"x('<a href="javascript:alert(1)">x</a>\n')x", true,
       "[SERVER] <a href=\"javascript:alert(1)\">x</a>\n\n",
       "<a href=\"javascript:alert(1)\">x</a>"},
      // Lines long enough to be copied 16 and 8 bytes at a time, with what
      // is not ASCII only in their last bytes.
      {R"('twenty-three bytes long\377\n')", false,
       "[SERVER] twenty-three bytes long\xEF\xBF\xBD\n\n", "twenty-three bytes long\xEF\xBF\xBD"},
      {R"('eleven long\377\n')", true, "[SERVER] eleven long\xEF\xBF\xBD\n\n",
       "eleven long\xEF\xBF\xBD"},
      // Progress output that redraws its line, and nothing after it.
      {R"('progress\r')", false, "[SERVER] progress\r\n", "progress"},
      // Only the last carriage return belongs to the terminator.
      {R"('twice\r\r\n')", true, "[SERVER] twice\r\r\n\n", "twice\r"},
  };
  std::string script, want_out, want_err;
  std::vector<std::string> kept_out, kept_err;
  for (const auto& line : lines) {
    script += std::string("printf ") + line.printf_argument + (line.to_stderr ? " >&2; " : "; ");
    (line.to_stderr ? want_err : want_out) += line.relayed;
    (line.to_stderr ? kept_err : kept_out).push_back(line.kept);
  }
  want_out += "[KIVO] Server sidecar exited: { code: 0, signal: none }\n";

  for (const bool keep_log : {true, false}) {
    SCOPED_TRACE(keep_log ? "with a log" : "without a log");
    RelayFixture fixture;
    testing_support::CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
    fixture.relay(script + "exit 0", keep_log);
    EXPECT_EQ(out.finish(), want_out);
    EXPECT_EQ(err.finish(), want_err);
    EXPECT_TRUE(fixture.ended.has_value()) << "the end was not told";
    if (keep_log) {
      EXPECT_EQ(fixture.kept(app::LogStream::Stdout), kept_out);
      EXPECT_EQ(fixture.kept(app::LogStream::Stderr), kept_err);
    }
  }
}

}  // namespace
