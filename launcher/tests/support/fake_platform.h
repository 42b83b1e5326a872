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
#include <vector>

#include "shell/shell.h"
#include "shell/platform.h"

namespace testing_support {

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(const shell::WindowSpec& spec) : spec_(spec), title_(spec.title) {}
  std::string_view label() const override { return spec_.label; }
  std::string title() const override { return title_; }
  bool is_visible() const override { return visible_; }
  std::expected<void, std::string> show() override {
    visible_ = true;
    return {};
  }
  std::expected<void, std::string> show_for_reading(int width, int height) override {
    reading_sizes.emplace_back(width, height);
    return show();
  }
  std::expected<void, std::string> set_title(std::string_view title) override {
    title_ = title;
    return {};
  }
  void set_close_hides(bool hides) override { close_hides = hides; }
  // The sizes show_for_reading was asked for, in order.
  std::vector<std::pair<int, int>> reading_sizes;
  std::expected<void, std::string> navigate(std::string_view) override {
    return std::unexpected("no web view");
  }

  bool close_hides = false;
  void evaluate_script(std::string, std::function<void(shell::ScriptResult)> done) override {
    done(std::unexpected("no web view"));
  }

 private:
  const shell::WindowSpec& spec_;
  std::string title_;
  bool visible_ = false;
};

class FakePlatform final : public shell::Platform {
 public:
  explicit FakePlatform(shell::Shell& shell) : shell_(shell) {}

  int run(std::function<void()> on_ready) override {
    on_ready();
    while (!quit_) run_one(std::chrono::hours(1));
    return 0;
  }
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

  std::expected<void, std::string> create_windows() override {
    for (const auto& spec : shell_.manifest().windows) {
      if (spec.create_at_start) windows_.push_back(std::make_unique<FakeWindow>(spec));
    }
    return {};
  }
  shell::Window* window(std::string_view label) override {
    for (const auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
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
  void set_tray_tooltip(const std::string& tooltip) override {
    for (auto& icon : tray_icons) icon.tooltip = tooltip;
  }
  void set_session_end_reason(const std::string& reason) override { session_end_reason = reason; }
  void serve_open_requests(std::function<std::uint32_t()> on_open) override {
    this->on_open = std::move(on_open);
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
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
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> opened_folders;
  std::string tray_error;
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
  std::vector<std::unique_ptr<FakeWindow>> windows_;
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
