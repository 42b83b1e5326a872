// The windows' portable half over a fake native one: the set's bookkeeping
// (found by label while they exist, the last one's going ends the run unless
// closing only hides), the web view made on the first show with its failure
// kept, and a page's call answered through the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "support/captured_output.h"
#include "support/fake_platform.h"

namespace {

using nlohmann::json;

class AppWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage<app::AppState>().invoke_handler(
        [](shell::Shell& shell, std::string_view command, const json& args) {
          return app::handle_command(shell.state<app::AppState>(), command, args);
        });
    shell_ = testing_support::build_fake_shell(builder, app::app_manifest, &platform_);
    ASSERT_NE(shell_, nullptr);
  }

  // The windows as the loop makes them at its start.
  void make_windows() {
    ASSERT_TRUE(shell_->create_windows());
    window_ = main_window();
    ASSERT_NE(window_, nullptr);
  }
  testing_support::FakeWindow* main_window() {
    return static_cast<testing_support::FakeWindow*>(shell_->window(app::kMainWindowLabel));
  }

  // Runs the shell's loop, which makes the windows, with `user` acting on
  // them from inside it, until the loop ends or has nothing left to do; the
  // exit requests it heard.
  int exit_requests_in_a_run(std::function<void()> user) {
    int requests = 0;
    platform_->stop_when_idle = true;
    shell_->post(std::move(user));
    shell_->run_until_exit([&](shell::Shell&, const shell::RunEvent& event) {
      if (event.kind == shell::RunEventKind::ExitRequested) ++requests;
    });
    return requests;
  }

  // A page's call as the web view hands it over; the reply's JSON.
  json call(const std::string& source_url, const std::string& message) {
    std::string reply;
    window_->invoke(source_url, message, [&](std::string text) { reply = std::move(text); });
    platform_->pump_until([&] { return !reply.empty(); });
    return json::parse(reply);
  }

  std::unique_ptr<shell::Shell> shell_;
  testing_support::FakePlatform* platform_ = nullptr;
  testing_support::FakeWindow* window_ = nullptr;
};

TEST_F(AppWindowTest, ClosingTheLastWindowEndsTheRunAndForgetsIt) {
  EXPECT_EQ(exit_requests_in_a_run([this] { main_window()->close_by_user(); }), 1);
  EXPECT_TRUE(platform_->quit_called());
  EXPECT_EQ(shell_->window(app::kMainWindowLabel), nullptr);
}

TEST_F(AppWindowTest, ClosingAWindowThatHidesKeepsItAndTheRun) {
  testing_support::FakeWindow* window = nullptr;
  EXPECT_EQ(exit_requests_in_a_run([&] {
              window = main_window();
              window->set_close_hides(true);
              ASSERT_TRUE(window->show());
              window->close_by_user();
            }),
            0);
  EXPECT_FALSE(platform_->quit_called());
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(shell_->window(app::kMainWindowLabel), window);
  ASSERT_TRUE(window->show());
  EXPECT_TRUE(window->is_visible());
}

TEST_F(AppWindowTest, TheWebViewIsMadeOnTheFirstShowAndTakesThePageOperations) {
  make_windows();
  EXPECT_FALSE(window_->navigate("kivo://localhost/index.html"));
  ASSERT_TRUE(window_->show());
  ASSERT_NE(window_->page(), nullptr);
  ASSERT_TRUE(window_->navigate("kivo://localhost/index.html"));
  EXPECT_EQ(window_->page()->navigations, std::vector<std::string>{"kivo://localhost/index.html"});
  window_->page()->script_result = R"({"a":1})";
  shell::ScriptResult result;
  window_->evaluate_script("return 1", [&](shell::ScriptResult r) { result = std::move(r); });
  EXPECT_EQ(result, shell::ScriptResult(R"({"a":1})"));
}

TEST_F(AppWindowTest, AFailedWebViewIsToldOnceAndFailsEveryPageOperation) {
  make_windows();
  window_->web_view_error = "the engine is missing";
  testing_support::CapturedOutput err(STDERR_FILENO);
  EXPECT_FALSE(window_->show());
  // A later show does not try again, nor tell it again.
  EXPECT_FALSE(window_->show());
  const std::string said = err.finish();
  const std::string text = "web view unavailable: the engine is missing";
  EXPECT_EQ(window_->failure_shown, text);
  EXPECT_EQ(said, text + "\n");
  EXPECT_TRUE(window_->is_visible()) << "the window shows the failure";
  EXPECT_EQ(window_->navigate("kivo://localhost/"), std::unexpected(text));
  shell::ScriptResult result;
  window_->evaluate_script("return 1", [&](shell::ScriptResult r) { result = std::move(r); });
  EXPECT_EQ(result, std::unexpected(text));
}

TEST_F(AppWindowTest, APageCallIsAnsweredUnderItsIdWithTheOriginTheEngineReports) {
  make_windows();
  EXPECT_EQ(call("kivo://localhost/index.html", R"({"id":4,"cmd":"get_backend_port"})"),
            json({{"id", 4}, {"ok", true}, {"value", 3001}}));
  // What the message says of its origin is not asked.
  const json refused = call("http://127.0.0.1:3001/",
                            R"({"id":5,"cmd":"get_backend_port","href":"kivo://localhost/"})");
  EXPECT_EQ(refused["id"], json(5));
  EXPECT_EQ(refused["ok"], json(false));
  EXPECT_EQ(call("kivo://localhost/", "not json"),
            json({{"id", nullptr}, {"ok", false}, {"error", "malformed invoke message"}}));
}

TEST_F(AppWindowTest, TheLocalOriginIsServedFromTheAssets) {
  make_windows();
  const shell::LocalResponse page = window_->answer("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(window_->answer("/nope.js").status, 404);
}

}  // namespace
