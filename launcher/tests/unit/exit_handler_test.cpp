#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/logs.h"
#include "app/manifest.h"
#include "app/state.h"
#include "backend/process_world.h"
#include "composition/exit_handler.h"
#include "support/events.h"
#include "support/fake_platform.h"
#include "support/processes.h"
#include "support/script_world.h"

namespace {

namespace fs = std::filesystem;
using testing_support::all_events;

class ExitHandler : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage<app::Logs>().manage<app::AppState>().manage<backend::Lifecycle>();
    shell_ = testing_support::build_fake_shell(builder, app::app_manifest, &platform_);
    ASSERT_NE(shell_, nullptr);
    dir_ = fs::path(testing::TempDir()) / ("wendra_exit_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A running "backend" in the supervisor's hands, once it has written its
  // first line (its traps are set by then); `file` is its $0.
  os::EventReceiver start_backend(const std::string& script, const fs::path& file = "sh") {
    auto world = std::make_unique<testing_support::ScriptWorld>(*shell_, script);
    world->argument = file.string();
    testing_support::ScriptWorld& started = *world;
    auto& lifecycle = shell_->state<backend::Lifecycle>();
    lifecycle.bind(std::move(world), shell_->state<app::AppState>(), app::Logs().launcher);
    EXPECT_TRUE(lifecycle.supervisor()->start_and_wait(3001, [](auto) { return true; }));
    first_line_ = testing_support::next_events(*started.events).at(0).data;
    return std::move(*started.events);
  }

  // Runs the shell's loop with the exit handler until it ends, after `requests`
  // exit requests.
  void run_with_exit_requests(int requests) {
    for (int i = 0; i < requests; ++i) shell_->request_exit();
    shell_->run_until_exit(composition::ExitHandler{});
  }

  std::unique_ptr<shell::Shell> shell_;
  testing_support::FakePlatform* platform_ = nullptr;
  fs::path dir_;
  std::string first_line_;
};

TEST_F(ExitHandler, OtherEventsLeaveTheBackendAlone) {
  // It ignores the first request's SIGTERM, so that the second request's
  // kill is what ends it.
  os::EventReceiver events = start_backend("trap '' TERM; echo $$; exec sleep 600");
  const pid_t pid = std::stoi(first_line_);
  composition::ExitHandler handler;
  for (const auto kind : {shell::RunEventKind::Ready, shell::RunEventKind::WindowEvent,
                          shell::RunEventKind::TrayEvent, shell::RunEventKind::MenuEvent,
                          shell::RunEventKind::Exit}) {
    handler(*shell_, {kind});
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "an event other than the exit request ended the backend";
  run_with_exit_requests(2);
  EXPECT_EQ(all_events(events).back().termination.signal, SIGKILL);
}

TEST_F(ExitHandler, WithoutABackendTheLoopEndsAtOnce) {
  run_with_exit_requests(1);
  EXPECT_TRUE(platform_->quit_called());
}

// The backend is asked to end and finishes what it was writing: the loop
// (and with it the launcher) ends only after that, and the backend's own
// exit code is what it chose.
TEST_F(ExitHandler, ExitRequestLetsTheBackendFinishBeforeTheLoopEnds) {
  const fs::path file = dir_ / "state.json";
  os::EventReceiver events = start_backend(
      "trap 'sleep 1; printf whole > \"$0\"; exit 0' TERM; echo up;"
      " while :; do sleep 0.1; done",
      file);
  run_with_exit_requests(1);
  EXPECT_EQ(testing_support::read_text(file), "whole")
      << "the loop ended before the backend had finished";
  const auto end = all_events(events).back();
  EXPECT_EQ(end.kind, os::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(end.termination.exit_code, 0);
}

// A backend that ignores the request, and a child of its own that does too:
// after the grace period both are killed.
TEST_F(ExitHandler, BackendThatIgnoresTheRequestIsKilledWithItsGroupAfterTheGrace) {
  os::EventReceiver events = start_backend("trap '' TERM; sleep 600 & echo $!; wait");
  const pid_t grandchild = std::stoi(first_line_);
  const auto started = std::chrono::steady_clock::now();
  run_with_exit_requests(1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, os::kStopGrace)
      << "killed before its grace period was over";
  EXPECT_EQ(all_events(events).back().termination.signal, SIGKILL);
  EXPECT_TRUE(testing_support::all_gone_within({grandchild}, std::chrono::seconds(2)))
      << "the backend's child survived";
}

// When the session ends, Windows waits only about 5 seconds for the
// launcher: the grace is shorter, and the loop ends within the limit the
// platform gives, with the backend killed.
TEST_F(ExitHandler, AtTheSessionsEndTheGraceIsShorter) {
  using namespace std::chrono_literals;
  os::EventReceiver events = start_backend("trap '' TERM; echo up; exec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  shell_->post([this] { shell_->finish_before_session_end(4500ms); });
  shell_->run_until_exit(composition::ExitHandler{});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 3s) << "killed before its shorter grace was over";
  EXPECT_LT(took, os::kStopGrace) << "the ordinary grace was given";
  EXPECT_EQ(all_events(events).back().termination.signal, SIGKILL);
}

// Asked twice, the launcher does not wait: the second request kills.
TEST_F(ExitHandler, SecondExitRequestKillsAtOnce) {
  os::EventReceiver events = start_backend("trap '' TERM; echo up; exec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  run_with_exit_requests(2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, os::kStopGrace)
      << "the second request waited for the grace period";
  EXPECT_EQ(all_events(events).back().termination.signal, SIGKILL);
}

// The setup hook blocks the loop: an exit request raised meanwhile is seen by
// the hook when it asks, and reaches the run-event handler only after the
// hook has returned.
TEST(ShellSetup, ExitRequestDuringSetupReachesTheHandlerAfterIt) {
  using namespace std::chrono_literals;
  std::vector<std::string> log;
  shell::Builder builder;
  builder.setup([&](shell::Shell& shell) {
    EXPECT_FALSE(shell.exit_requested_within(0ms));
    std::thread([&shell] { shell.request_exit(); }).join();
    // Already queued: a look at what is ready finds it.
    EXPECT_TRUE(shell.exit_requested_within(0ms));
    // And a long wait ends at once.
    EXPECT_TRUE(shell.exit_requested_within(1h));
    log.emplace_back("setup returns");
  });
  testing_support::FakePlatform* platform = nullptr;
  const auto shell = testing_support::build_fake_shell(builder, app::app_manifest, &platform);
  ASSERT_NE(shell, nullptr);
  shell->run_until_exit([&](shell::Shell&, const shell::RunEvent& event) {
    log.emplace_back(event.kind == shell::RunEventKind::Ready           ? "ready"
                     : event.kind == shell::RunEventKind::ExitRequested ? "exit requested"
                     : event.kind == shell::RunEventKind::Exit          ? "exit"
                                                                        : "other");
  });
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "setup returns", "exit requested", "exit"}));
}

}  // namespace
