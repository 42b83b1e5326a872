#include <gtest/gtest.h>

#include <csignal>

#include "app/manifest.h"
#include "app/state.h"
#include "exit_handler.h"
#include "support/fake_platform.h"

namespace {

class ExitHandler : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage<app::AppState>();
    app_ = testing_support::build_fake_app(builder, app::app_manifest, &platform_);
    ASSERT_NE(app_, nullptr);
  }

  // A running "backend" whose handle the shared state holds.
  os::EventReceiver start_backend() {
    auto spawned = os::spawn({.program = "/bin/sleep", .args = {"600"}});
    EXPECT_TRUE(spawned.has_value());
    app_->state<app::AppState>().backend_child.set(std::move(spawned->child));
    return std::move(spawned->events);
  }

  static os::Termination end_of(os::EventReceiver& events) {
    for (auto batch = events.next_batch(); !batch.empty(); batch = events.next_batch()) {
      if (batch.back().kind == os::ProcessEvent::Kind::Terminated) return batch.back().termination;
    }
    return {};
  }

  std::unique_ptr<shell::App> app_;
  testing_support::FakePlatform* platform_ = nullptr;
};

TEST_F(ExitHandler, OtherEventsLeaveTheBackendAlone) {
  os::EventReceiver events = start_backend();
  for (const auto kind : {shell::RunEventKind::Ready, shell::RunEventKind::WindowEvent,
                          shell::RunEventKind::TrayEvent, shell::RunEventKind::MenuEvent,
                          shell::RunEventKind::Exit}) {
    on_run_event(*app_, {kind});
  }
  auto held = app_->state<app::AppState>().take_backend_child();
  ASSERT_TRUE(held.has_value()) << "an event other than the exit request took the backend";
  ASSERT_TRUE(held->kill().has_value());
  EXPECT_EQ(end_of(events).signal, SIGKILL);
}

TEST_F(ExitHandler, ExitRequestTakesTheHandleAndKills) {
  os::EventReceiver events = start_backend();
  on_run_event(*app_, {shell::RunEventKind::ExitRequested});
  EXPECT_FALSE(app_->state<app::AppState>().take_backend_child().has_value());
  EXPECT_EQ(end_of(events).signal, SIGKILL);
  // A second request finds nothing and does nothing.
  on_run_event(*app_, {shell::RunEventKind::ExitRequested});
}

}  // namespace
