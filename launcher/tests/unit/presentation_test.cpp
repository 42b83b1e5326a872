// What the user sees of the backend's life, over a fake shell fed with the
// snapshots a supervisor publishes.
#include <gtest/gtest.h>

#include "app/manifest.h"
#include "app/state.h"
#include "presentation/presentation.h"
#include "support/fake_platform.h"

namespace {

using State = app::BackendStatus::State;
using Phase = app::BackendPhase;

// While the backend starts or runs, the tooltip is exactly the one users
// know; otherwise it says what has become of the backend. Its title says the
// same in one line, for panels that show only the title.
TEST(TrayTooltip, FollowsTheBackendsState) {
  const std::tuple<app::BackendStatus, std::uint16_t, const char*, const char*> cases[] = {
      {{State::Starting, {}},
       3001,
       "Wendra Server\nPort: 3001\n\nClick to open",
       "Wendra Server — Port: 3001"},
      {{State::Ready, {}},
       3007,
       "Wendra Server\nPort: 3007\n\nClick to open",
       "Wendra Server — Port: 3007"},
      {{State::Stopped, "exit code 1"},
       3001,
       "Wendra Server\nStopped (exit code 1)\n\nClick to show logs",
       "Wendra Server — Stopped (exit code 1)"},
      {{State::Stopped, "signal 9"},
       3001,
       "Wendra Server\nStopped (signal 9)\n\nClick to show logs",
       "Wendra Server — Stopped (signal 9)"},
      {{State::Restarting, {}},
       3001,
       "Wendra Server\nRestarting...\n\nClick to show logs",
       "Wendra Server — Restarting..."},
      {{State::Failed, std::string(300, 'x')},
       3001,
       "Wendra Server\nFailed to start\n\nClick to show logs",
       "Wendra Server — Failed to start"},
  };
  for (const auto& [status, port, text, title] : cases) {
    const shell::TrayTooltip tooltip = presentation::tray_tooltip(status, port);
    EXPECT_EQ(tooltip.text, text);
    EXPECT_EQ(tooltip.title, title);
  }
}

TEST(GivenUpNotice, SaysHowTheLastEndCame) {
  EXPECT_EQ(presentation::given_up_notice(
                {.phase = Phase::GivenUp, .status = {State::Stopped, "exit code 1"}}),
            "Wendra Server stopped: the server ended 5 times in a row (exit code 1)");
}

class BackendShown : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage<app::AppState>().manage<presentation::Shown>();
    shell_ = testing_support::build_fake_shell(builder, app::app_manifest, &platform_);
    ASSERT_NE(shell_, nullptr);
    ASSERT_TRUE(shell_->create_windows());
    presentation::follow_backend(*shell_);
  }

  // Publishes a snapshot as the supervisor does, and lets the main thread
  // show it.
  void publish(Phase phase, State state, std::uint64_t start, std::string message = {}) {
    const app::BackendSnapshot snapshot{
        .phase = phase, .status = {state, std::move(message)}, .port = 3005, .start = start};
    shell_->state<app::AppState>().backend.set(snapshot);
    shell_->state<app::AppState>().on_backend_change(snapshot);
    platform_->run_for(std::chrono::milliseconds(0), [] { return false; });
  }
  shell::Window& window() { return *shell_->window(app::kMainWindowLabel); }

  testing_support::FakePlatform* platform_ = nullptr;
  std::unique_ptr<shell::Shell> shell_;
};

// The setup reports the first start's failure; a later start's is reported
// here, once, when it comes; a backend found ready after its failed wait
// takes the report back and gets the tray icon the setup did not make.
TEST_F(BackendShown, FailedStartsAfterTheFirstAreReportedOnceAndALateReadinessTakesItBack) {
  publish(Phase::Starting, State::Starting, 1);
  publish(Phase::Watched, State::Failed, 1, "slow first");
  EXPECT_FALSE(window().is_visible()) << "the first start's failure is the setup's to report";

  publish(Phase::Stopping, State::Restarting, 2);
  publish(Phase::Restarting, State::Restarting, 2);
  publish(Phase::Watched, State::Failed, 2, "slow");
  EXPECT_TRUE(window().is_visible());
  EXPECT_EQ(window().title(), "Error: slow");
  ASSERT_TRUE(window().set_title("read").has_value());
  publish(Phase::Failed, State::Failed, 2, "slow");  // the watched backend ended
  EXPECT_EQ(window().title(), "read") << "reported twice";

  publish(Phase::Stopping, State::Restarting, 3);
  publish(Phase::Restarting, State::Restarting, 3);
  publish(Phase::Watched, State::Failed, 3, "late");
  EXPECT_EQ(window().title(), "Error: late");
  EXPECT_TRUE(platform_->tray_icons.empty());
  publish(Phase::Ready, State::Ready, 3);
  EXPECT_EQ(window().title(), "Wendra Server");
  ASSERT_EQ(platform_->tray_icons.size(), 1u);
  EXPECT_EQ(platform_->tray_icons[0].tooltip.text, "Wendra Server\nPort: 3005\n\nClick to open");

  publish(Phase::Stopping, State::Restarting, 4);
  EXPECT_EQ(platform_->tray_icons[0].tooltip.text,
            "Wendra Server\nRestarting...\n\nClick to show logs");
}

}  // namespace
