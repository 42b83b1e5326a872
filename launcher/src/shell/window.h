// A window of the shell, as the application sees it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

using ScriptResult = std::expected<std::string, std::string>;  // JSON text, or the error

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string_view label() const = 0;
  virtual std::string title() const = 0;
  virtual bool is_visible() const = 0;

  // Shows the window; its web view is created on the first show.
  virtual std::expected<void, std::string> show() = 0;
  // Shows the window for reading at length: the first time at `width` x
  // `height` logical pixels, later at the size the user left it; a hidden
  // window comes up in the middle of the screen the pointer is on, where the
  // user just asked for it.
  virtual std::expected<void, std::string> show_for_reading(int width, int height) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
  // Whether the user's closing the window only hides it (the application
  // stays reachable from its tray) instead of closing it, which ends the
  // application when it is the last window. Off at first.
  virtual void set_close_hides(bool hides) = 0;

  // Web view operations; they fail while the window has never been shown.
  virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
  // Runs `function_body` as the body of an async function in the page and
  // hands its awaited result, as JSON, to `done` on the main thread.
  virtual void evaluate_script(std::string function_body,
                               std::function<void(ScriptResult)> done) = 0;
};

}  // namespace shell
