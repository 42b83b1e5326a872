// A platform without a display for tests of the shell's portable half: its
// windows are plain records and its "event loop" runs posted tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_window.h"
#include "shell/platform.h"
#include "shell/shell.h"

namespace testing_support {

// A web view that remembers what it was asked to do; scripts evaluate to
// `script_result`.
class FakePageView final : public shell::PageView {
 public:
  void navigate(std::string_view url) override { navigations.emplace_back(url); }
  void evaluate(std::string, std::function<void(bool ok, std::string text)> done) override {
    done(true, script_result);
  }
  std::vector<std::string> navigations;
  std::string script_result = "null";
};

// The native half of a window as plain records: the portable half is the
// shell's own.
class FakeWindow final : public shell::AppWindow {
 public:
  FakeWindow(shell::Shell& shell, const shell::WindowSpec& spec)
      : AppWindow(shell, spec), title_(spec.title) {}

  bool alive() const override { return alive_; }
  std::string title() const override { return title_; }
  bool is_visible() const override { return alive_ && visible_; }
  std::expected<void, std::string> show() override {
    if (!alive_) return std::unexpected("the window has been closed");
    visible_ = true;
    return prepare_web_view();
  }
  std::expected<void, std::string> show_for_reading(int width, int height) override {
    reading_sizes.emplace_back(width, height);
    return show();
  }
  std::expected<void, std::string> set_title(std::string_view title) override {
    title_ = title;
    return {};
  }

  // The user closes the window: it hides when closing hides it, else the
  // native window is destroyed.
  void close_by_user() {
    if (close_hides()) {
      visible_ = false;
      return;
    }
    destroyed();
    alive_ = false;
  }

  // The sizes show_for_reading was asked for, in order.
  std::vector<std::pair<int, int>> reading_sizes;
  // Set before the first show: the web view then fails with it.
  std::string web_view_error;
  // The web view once made.
  FakePageView* page() const { return static_cast<FakePageView*>(web_view()); }
  // What the window told the user about a failed web view.
  std::string failure_shown;

 private:
  std::expected<std::unique_ptr<shell::PageView>, std::string> make_web_view() override {
    if (!web_view_error.empty()) return std::unexpected(web_view_error);
    return std::make_unique<FakePageView>();
  }
  void show_failure(const std::string& text) override { failure_shown = text; }

  std::string title_;
  bool alive_ = true;
  bool visible_ = false;
};

class FakePlatform final : public shell::Platform {
 public:
  explicit FakePlatform(shell::Shell& shell) : shell_(shell) {}

  int run(std::function<void()> on_ready) override {
    on_ready();
    while (!quit_) {
      const bool ran = run_one(stop_when_idle ? std::chrono::hours(0) : std::chrono::hours(1));
      if (!ran && stop_when_idle) break;
    }
    return 0;
  }
  // Set, run() also returns once no task is left, as if the loop only
  // waited for the user from then on.
  bool stop_when_idle = false;
  void quit() override { quit_ = true; }
  void run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) override {
    if (duration.count() > 0) {
      pump_until(done, duration);
      return;
    }
    while (!done() && run_one(std::chrono::milliseconds(0))) {
    }
  }
  bool quit_called() const { return quit_; }

  std::expected<std::unique_ptr<shell::AppWindow>, std::string> make_window(
      const shell::WindowSpec& spec) override {
    return std::make_unique<FakeWindow>(shell_, spec);
  }
  void post(std::function<void()> task) override {
    const std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

  std::expected<void, std::string> add_tray_icon(shell::TrayIconSpec spec) override {
    if (!tray_error.empty()) return std::unexpected(tray_error);
    tray_icons.push_back(std::move(spec));
    return {};
  }
  void set_tray_tooltip(const shell::TrayTooltip& tooltip) override {
    for (auto& icon : tray_icons) icon.tooltip = tooltip;
  }
  void refresh_tray_menu() override { ++tray_menu_refreshes; }
  bool tray_hosted() const override { return !tray_icons.empty() && tray_host; }
  void set_session_end_reason(const std::string& reason) override { session_end_reason = reason; }
  void serve_open_requests(OpenRequests requests) override {
    on_open = [requests = std::move(requests)] { return requests.answer_then_open(); };
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    if (!open_url_error.empty()) return std::unexpected(open_url_error);
    opened_urls.push_back(url);
    return {};
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir) override {
    opened_folders.push_back(dir);
    return {};
  }

  // What the fake's tray and URL opener were asked for; a non-empty
  // `tray_error` makes the tray fail with it.
  std::vector<shell::TrayIconSpec> tray_icons;
  int tray_menu_refreshes = 0;
  bool tray_host = true;  // whether a panel shows the icons
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> opened_folders;
  std::string tray_error;
  // Non-empty: no URL opens, for this reason (no browser).
  std::string open_url_error;
  // What the shell answers a second start with, once it serves them.
  std::function<std::uint32_t()> on_open;
  std::string session_end_reason;

  // Runs posted tasks on the calling thread until `done()` holds; false when
  // the deadline passed first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      run_one(deadline - now);
    }
    return true;
  }

 private:
  // Runs the next task, waiting up to `timeout` for one; false when none came.
  bool run_one(std::chrono::steady_clock::duration timeout) {
    std::unique_lock guard(lock_);
    if (!wake_.wait_for(guard, timeout, [&] { return !tasks_.empty(); })) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    return true;
  }

  shell::Shell& shell_;
  bool quit_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// Builds a Shell over a FakePlatform; `platform` receives the fake.
inline std::unique_ptr<shell::Shell> build_fake_shell(shell::Builder& builder,
                                                      const shell::AppManifest& manifest,
                                                      FakePlatform** platform) {
  auto shell = builder.build(manifest,
                             [platform](shell::Shell& shell)
                                 -> std::expected<std::unique_ptr<shell::Platform>, std::string> {
                               auto fake = std::make_unique<FakePlatform>(shell);
                               *platform = fake.get();
                               return fake;
                             });
  return shell ? std::move(*shell) : nullptr;
}

}  // namespace testing_support
