// What the running launcher does when a second start asks it to open, over
// a fake shell: the browser while the backend is ready (and once it is, while
// it starts), the log once it has stopped; and its answer to the start.
#include <gtest/gtest.h>

#include "app/logs.h"
#include "app/manifest.h"
#include "app/state.h"
#include "composition/single_instance.h"
#include "presentation/presentation.h"
#include "support/fake_platform.h"

namespace {

using State = app::BackendStatus::State;
using Phase = app::BackendPhase;

class OpenRequest : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage<app::Logs>()
        .manage<app::AppState>()
        .manage<presentation::Shown>()
        .on_open_request(composition::open_request_handler());
    shell_ = testing_support::build_fake_shell(builder, app::app_manifest, &platform_);
    ASSERT_NE(shell_, nullptr);
    ASSERT_TRUE(platform_->on_open) << "the shell does not serve open requests";
    ASSERT_TRUE(shell_->create_windows());
    state().backend.set({.port = 3004});
    presentation::follow_backend(*shell_);
  }

  app::AppState& state() { return shell_->state<app::AppState>(); }
  // The backend's life in state `now`, as its supervisor publishes it.
  void publish(State now, bool process_runs = false, std::string message = {}) {
    const Phase phases[] = {Phase::Starting, Phase::Ready, Phase::Failed, Phase::Stopped,
                            Phase::Restarting};
    const app::BackendSnapshot snapshot{.phase = phases[static_cast<int>(now)],
                                        .status = {now, std::move(message)},
                                        .port = 3004,
                                        .process_runs = process_runs};
    state().backend.set(snapshot);
    state().on_backend_change(snapshot);
  }
  bool log_shown() { return shell_->window(app::kMainWindowLabel)->is_visible(); }
  // Runs the work posted so far.
  void settle() {
    platform_->run_for(std::chrono::milliseconds(0), [] { return false; });
  }

  testing_support::FakePlatform* platform_ = nullptr;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(OpenRequest, OpensWhatTheBackendsStateCallsFor) {
  struct Case {
    State state;
    std::uint32_t answer;
    bool opens_browser;
    bool shows_log;
  };
  for (const Case& c :
       {Case{State::Ready, 3004, true, false}, Case{State::Failed, 0, false, true},
        Case{State::Stopped, 0, false, true}, Case{State::Starting, 0, false, false},
        Case{State::Restarting, 0, false, false}}) {
    SetUp();
    SCOPED_TRACE(static_cast<int>(c.state));
    state().backend.set({.status = {c.state, {}}, .port = 3004});
    EXPECT_EQ(platform_->on_open(), c.answer);
    settle();
    EXPECT_EQ(platform_->opened_urls.size(), c.opens_browser ? 1u : 0u);
    EXPECT_EQ(log_shown(), c.shows_log);
  }
}

TEST_F(OpenRequest, AStartingBackendIsOpenedOnceItIsReady) {
  EXPECT_EQ(platform_->on_open(), 0u);
  EXPECT_EQ(platform_->on_open(), 0u);  // asked twice, opened once
  publish(State::Ready);
  settle();
  EXPECT_EQ(platform_->opened_urls, std::vector<std::string>{"http://localhost:3004"});
  // Later changes open nothing more.
  publish(State::Restarting);
  publish(State::Ready);
  settle();
  EXPECT_EQ(platform_->opened_urls.size(), 1u);
}

TEST_F(OpenRequest, AStartThatFailsShowsTheLogInstead) {
  publish(State::Restarting);
  EXPECT_EQ(platform_->on_open(), 0u);
  publish(State::Failed, false, "boom");
  settle();
  EXPECT_TRUE(platform_->opened_urls.empty());
  EXPECT_TRUE(log_shown());
}

// With no browser to open the address in, the window comes instead: the
// user who asked sees an answer.
TEST_F(OpenRequest, WithoutABrowserTheLogIsShownInstead) {
  platform_->open_url_error = "Operation not supported";
  state().backend.set({.status = {State::Ready, {}}, .port = 3004});
  EXPECT_EQ(platform_->on_open(), 3004u);
  settle();
  EXPECT_TRUE(log_shown());
}

// The same follower tells the shell whether a logoff must wait for the
// launcher: while a backend runs, and no longer once it has ended or been
// stopped.
using BackendFollower = OpenRequest;

TEST_F(BackendFollower, ALogoffWaitsOnlyWhileABackendRuns) {
  settle();
  EXPECT_EQ(platform_->session_end_reason, "");
  publish(State::Starting, true);
  settle();
  EXPECT_EQ(platform_->session_end_reason, presentation::kStoppingBackendReason);
  publish(State::Ready, true);
  settle();
  EXPECT_EQ(platform_->session_end_reason, presentation::kStoppingBackendReason);
  publish(State::Ready, false);
  settle();
  EXPECT_EQ(platform_->session_end_reason, "");
}

}  // namespace
