// What the user sees of the backend's life, over a fake shell fed with the
// snapshots a supervisor publishes.
#include <gtest/gtest.h>

#include "app/logs.h"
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
    builder.manage<app::Logs>().manage<app::AppState>().manage<presentation::Shown>();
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

// "Start at Login" in the tray's menu is a check item that shows the stored
// setting each time it is asked, and acts on what is stored when clicked,
// not on what its mark last said; every change, failed or not, marks the
// menu again.
TEST_F(BackendShown, StartAtLoginIsACheckItemOverTheStoredSetting) {
  std::expected<bool, std::string> stored = true;
  std::vector<bool> written;
  std::string write_failure;
  shell_->state<presentation::Shown>().start_at_login = {
      .read = [&] { return stored; },
      .write = [&](bool enabled) -> std::expected<void, std::string> {
        written.push_back(enabled);
        if (!write_failure.empty()) return std::unexpected(write_failure);
        stored = enabled;
        return {};
      },
  };
  presentation::create_tray_icon(*shell_, 3005);
  ASSERT_EQ(platform_->tray_icons.size(), 1u);
  const auto& menu = platform_->tray_icons[0].menu;
  std::vector<std::string> labels;
  for (const shell::TrayMenuItem& item : menu) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open in Browser", "Show Logs", "Restart Server",
                                              "Start at Login", "", "Quit Wendra Server"}));
  const shell::TrayMenuItem& item = menu[3];
  ASSERT_TRUE(item.checked);
  for (const shell::TrayMenuItem& other : menu) {
    if (&other != &item) {
      EXPECT_FALSE(other.checked) << other.label << " is no check item";
    }
  }
  EXPECT_TRUE(item.checked());

  item.on_click();
  EXPECT_EQ(written, std::vector<bool>{false});
  EXPECT_FALSE(item.checked());
  EXPECT_EQ(platform_->tray_menu_refreshes, 1);

  stored = false;  // the desktop's settings turned it off too
  item.on_click();
  EXPECT_EQ(written, (std::vector<bool>{false, true}));
  EXPECT_TRUE(item.checked());

  write_failure = "Read-only file system (os error 30)";
  const auto failed = presentation::set_start_at_login(*shell_, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Read-only file system (os error 30)");
  EXPECT_TRUE(item.checked()) << "the mark follows what is stored";
  EXPECT_EQ(platform_->tray_menu_refreshes, 3);

  // A setting that cannot be read is shown off and left alone.
  stored = std::unexpected("no HOME");
  EXPECT_FALSE(item.checked());
  item.on_click();
  EXPECT_EQ(written.size(), 3u);
}

}  // namespace
