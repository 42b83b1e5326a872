// The running launcher's side of a second start on Windows, over the real
// message window: the asking start has its answer before anything opens.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include "app/manifest.h"
#include "shell/instance.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;

// The opening waits for the asking start to have its answer, as a browser
// that is slow to come (or a COM call out of the process) would keep it:
// answered only after the opening, the start gives up first.
TEST(OpenRequestWin32, TheAskingStartHasItsAnswerBeforeTheOpening) {
  shell::AppManifest manifest = app::app_manifest;
  manifest.windows = {};
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::expected<std::uint32_t, std::string>> asked;
  bool replied_before_opening = false;

  // The shell asks for a web view runtime before anything else (and shows
  // a dialog without one); this one makes no window, so any will do.
  ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"C:\\unused");
  struct Unset {
    ~Unset() { ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr); }
  } unset;
  shell::Builder builder;
  builder.on_open_request({.answer = [](shell::Shell&) -> std::uint32_t { return 3007; },
                           .open =
                               [&](shell::Shell& shell) {
                                 replied_before_opening =
                                     (::InSendMessageEx(nullptr) & ISMEX_REPLIED) != 0;
                                 std::unique_lock guard(lock);
                                 changed.wait_for(guard, 10s, [&] { return asked.has_value(); });
                                 shell.request_exit();
                               }});
  auto shell = builder.build(manifest);
  ASSERT_TRUE(shell) << shell.error();

  std::thread start([&] {
    // The message window is there once the loop runs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto answer = shell::ask_to_open(manifest.identifier, ::GetCurrentProcessId(), 2s);
    while (!answer && answer.error() == "its window is not there (yet)" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      answer = shell::ask_to_open(manifest.identifier, ::GetCurrentProcessId(), 2s);
    }
    {
      const std::lock_guard guard(lock);
      asked = std::move(answer);
      changed.notify_all();
    }
    // Asked in vain, nothing was opened to end the loop.
    (*shell)->request_exit();
  });
  (*shell)->run_until_exit([](shell::Shell&, const shell::RunEvent&) {});
  start.join();

  ASSERT_TRUE(asked.has_value());
  ASSERT_TRUE(asked->has_value()) << asked->error();
  EXPECT_EQ(**asked, 3007u);
  EXPECT_TRUE(replied_before_opening);
}

}  // namespace
