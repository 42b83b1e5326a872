#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "app/manifest.h"
#include "app/state.h"
#include "backend/readiness.h"
#include "backend/relay.h"
#include "support/captured_output.h"
#include "support/fake_platform.h"

namespace {

using Kind = os::ProcessEvent::Kind;

TEST(RelayMessage, EachEventHasItsLineAndStream) {
  struct Case {
    os::ProcessEvent event;
    std::string text;
    bool to_stderr;
  };
  const Case cases[] = {
      {{Kind::StdoutLine, "listening\n", {}}, "[SERVER] listening\n", false},
      {{Kind::StderrLine, "warn\r\n", {}}, "[SERVER] warn\r\n", true},
      {{Kind::StdoutLine,
        "a\xFF\xFE"
        "b",
        {}},
       "[SERVER] a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       false},
      {{Kind::Error, "reading stdout failed: Bad file descriptor (os error 9)", {}},
       "[KIVO] Sidecar error: reading stdout failed: Bad file descriptor (os error 9)",
       true},
      {{Kind::Terminated, "", {3, std::nullopt}},
       "[KIVO] Server sidecar exited: { code: 3, signal: none }",
       false},
      {{Kind::Terminated, "", {std::nullopt, SIGKILL}},
       "[KIVO] Server sidecar exited: { code: none, signal: 9 }",
       false},
  };
  for (const Case& c : cases) {
    const backend::RelayMessage message =
        backend::relay_message({c.event.kind, c.event.data, c.event.termination});
    EXPECT_EQ(message.text, c.text);
    EXPECT_EQ(message.to_stderr, c.to_stderr) << c.text;
  }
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
             }});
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
  const auto result = backend::wait_for_backend(
      3004, {.connect = [&](std::uint16_t) { return ++attempts, false; },
             .pause = [&](std::chrono::milliseconds) { return attempts < 7; }});
  EXPECT_EQ(out.finish(),
            "[KIVO] Waiting for backend to be ready on port 3004...\n"
            "[KIVO]   Health check attempt 5/30\n");
  EXPECT_EQ(result, backend::WaitEnd::ExitRequested);
  EXPECT_EQ(attempts, 7);
}

// The relay's thread, the runner, the shared state and the log together, as
// they run beside the shell (the sanitized builds run this one too).
TEST(Relay, CopiesEveryLineToItsStreamThenReleasesTheEndedBackend) {
  testing_support::FakePlatform* platform = nullptr;
  shell::Builder builder;
  builder.manage<app::AppState>();
  const auto shell = testing_support::build_fake_shell(builder, app::app_manifest, &platform);
  ASSERT_NE(shell, nullptr);
  auto& state = shell->state<app::AppState>();

  testing_support::CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
  auto spawned = os::spawn({.program = "/bin/sh",
                            .args = {"-c",
                                     "i=0; while [ $i -lt 2000 ]; do echo out $i; echo err $i >&2;"
                                     " i=$((i+1)); done; printf tail; exit 3"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  state.backend_child.set(std::move(spawned->child));
  backend::start_relay(*shell, std::move(spawned->events));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state.backend_child.has_value() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
  }
  EXPECT_FALSE(state.backend_child.has_value()) << "the ended backend's handle was kept";
  const std::string& stdout_text = out.finish();
  const std::string& stderr_text = err.finish();

  std::string want_out, want_err;
  for (int i = 0; i < 2000; ++i) {
    want_out += "[SERVER] out " + std::to_string(i) + "\n\n";
    want_err += "[SERVER] err " + std::to_string(i) + "\n\n";
  }
  want_out += "[SERVER] tail\n[KIVO] Server sidecar exited: { code: 3, signal: none }\n";
  EXPECT_EQ(stdout_text, want_out);
  EXPECT_EQ(stderr_text, want_err);
}

}  // namespace
