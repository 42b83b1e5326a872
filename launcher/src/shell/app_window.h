// The half of a window that is the same on every OS: its manifest entry,
// whether closing it only hides it, its web view (made on the first show; a
// failure is kept, logged and shown in the window), and the page's requests,
// answered from the asset table and through the bridge. Each OS's backend
// adds the native window (shell/gtk/, shell/win32/).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/manifest.h"
#include "shell/page_view.h"
#include "shell/window.h"

namespace shell {

class Shell;

class AppWindow : public Window, public PageHost {
 public:
  AppWindow(Shell& shell, const WindowSpec& spec) : shell_(shell), spec_(spec) {}
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;
  ~AppWindow() override = default;

  // Whether the native window still exists: the user may destroy it while
  // the object lives on.
  virtual bool alive() const = 0;
  // Makes the web view now, without showing the window; nothing when it
  // exists or has failed. The launcher makes it on the first show instead.
  std::expected<void, std::string> prepare_web_view();
  // Called once the native window is gone; see destroyed().
  void on_destroyed(std::function<void()> done) { on_destroyed_ = std::move(done); }

  std::string_view label() const final { return spec_.label; }
  void set_close_hides(bool hides) final { close_hides_ = hides; }
  std::expected<void, std::string> navigate(std::string_view url) final;
  void evaluate_script(std::string function_body, std::function<void(ScriptResult)> done) final;

  LocalResponse answer(std::string_view path) final;
  void invoke(std::string_view source_url, std::string_view message,
              std::function<void(std::string reply)> reply) final;
  void failed(const std::string& error) final;

 protected:
  Shell& shell() const { return shell_; }
  const WindowSpec& spec() const { return spec_; }
  bool close_hides() const { return close_hides_; }
  // The window's start page on the local origin.
  std::string start_url() const;
  PageView* web_view() const { return web_view_.get(); }
  // Closes the web view; the window keeps its failure, if any.
  void close_web_view() { web_view_.reset(); }
  // The backend's native window is being destroyed: the web view inside it
  // goes first, then the owner hears of it.
  void destroyed();

 private:
  // The OS's web view, put into the window now.
  virtual std::expected<std::unique_ptr<PageView>, std::string> make_web_view() = 0;
  // Tells the user, in the window, why it shows no page.
  virtual void show_failure(const std::string& text) = 0;

  Shell& shell_;
  const WindowSpec& spec_;
  std::unique_ptr<PageView> web_view_;
  // Set once the web view failed: the page operations fail with it after.
  std::string web_view_error_;
  bool close_hides_ = false;
  std::function<void()> on_destroyed_;
};

}  // namespace shell
