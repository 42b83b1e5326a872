#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "app/commands.h"
#include "app/state.h"
#include "os/paths.h"
#include "os/process.h"

namespace {

TEST(Commands, AnswerTheInitialPortUntilSetupRecordsAnother) {
  app::AppState state;
  EXPECT_EQ(app::handle_command(state, "get_backend_port")->value().dump(), "3001");
  EXPECT_EQ(app::handle_command(state, "get_backend_url")->value().dump(),
            "\"http://localhost:3001\"");

  state.backend_port.set(3003);
  EXPECT_EQ(app::handle_command(state, "get_backend_port")->value().dump(), "3003");
  EXPECT_EQ(app::get_backend_url(state), "http://localhost:3003");

  state.backend_port.set(65535);
  EXPECT_EQ(app::get_backend_url(state), "http://localhost:65535");
}

TEST(Commands, DispatchIsExactAndCaseSensitive) {
  app::AppState state;
  for (const char* name : {"get_backend_URL", "Get_backend_port", "get_backend_port ",
                           " get_backend_url", "get_backend", "get_backend_Status", ""}) {
    EXPECT_FALSE(app::handle_command(state, name).has_value()) << '"' << name << '"';
  }
}

TEST(Commands, StatusTellsAFailedStartFromAGoodOne) {
  app::AppState state;
  EXPECT_EQ(app::handle_command(state, "get_backend_status")->value().dump(),
            R"({"message":null,"state":"starting"})");
  state.backend_status.set(
      {app::BackendStatus::State::Failed, "No available ports found (3001-3010)"});
  EXPECT_EQ(app::handle_command(state, "get_backend_status")->value().dump(),
            R"j({"message":"No available ports found (3001-3010)","state":"failed"})j");
  state.backend_status.set({app::BackendStatus::State::Ready, {}});
  EXPECT_EQ(app::handle_command(state, "get_backend_status")->value().dump(),
            R"({"message":null,"state":"ready"})");
}

TEST(AppState, TakingTheChildLeavesTheFieldEmpty) {
  // A real child that every system can start: this test program, asked to
  // run no test.
  const auto self = os::executable_path();
  ASSERT_TRUE(self.has_value()) << self.error();
  auto spawned = os::spawn({.program = *self, .args = {"--gtest_filter=-*"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const int pid = spawned->child.pid();
  app::AppState state;
  state.backend_child.set(std::move(spawned->child));
  ASSERT_TRUE(state.backend_child.has_value());

  std::optional<os::Child> taken = state.take_backend_child();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->pid(), pid);
  EXPECT_FALSE(state.backend_child.has_value());
  EXPECT_FALSE(state.take_backend_child().has_value()) << "a second take finds nothing";

  EXPECT_TRUE(taken->kill().has_value());
  EXPECT_TRUE(taken->wait_for_end(std::chrono::seconds(10)));
}

}  // namespace
