// What each operating system provides to the portable Shell: the event loop,
// the native windows with their web views, the tray, the desktop's handlers
// and the session's end. One implementation per OS.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.h"

namespace shell {

class AppWindow;
class Shell;
struct WindowSpec;

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the event loop on the calling (main) thread. `on_ready` is called
  // once from inside the loop when it has started. Returns when quit() was
  // called, with the process's exit status.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // From inside a task of the loop: runs the loop's other work on the
  // calling thread until `done()` holds or `duration` has passed (zero: only
  // what is ready now), then returns to the task.
  virtual void run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) = 0;

  // Makes the native window of `spec` (hidden unless it says visible); the
  // shell keeps it.
  virtual std::expected<std::unique_ptr<AppWindow>, std::string> make_window(
      const WindowSpec& spec) = 0;

  // Runs `task` on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Puts an icon into the notification area; the platform keeps it until
  // the program ends. An error may still leave an icon that shows later:
  // on Linux, when a panel starts after the launcher.
  virtual std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) = 0;
  // Gives every icon of the program this tooltip.
  virtual void set_tray_tooltip(const TrayTooltip& tooltip) = 0;
  // Asks the check items of the icons' menus again (see TrayMenuItem).
  virtual void refresh_tray_menu() = 0;
  // Whether the desktop shows an icon added so far now: on Linux a panel
  // that shows tray icons may be missing, come later or go.
  virtual bool tray_hosted() const = 0;

  // Opens `url` with the user's default handler (a browser for http).
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Opens the folder `dir` in the desktop's file manager.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& dir) = 0;

  // Serves the next start's requests to open (shell/instance.h) on the main
  // thread from now on: the answer, then the opening.
  struct OpenRequests {
    std::function<std::uint32_t()> answer;
    std::function<void()> open;
    // Both in turn, for a channel that sends the answer once it returns.
    std::uint32_t answer_then_open() const {
      const std::uint32_t answered = answer();
      open();
      return answered;
    }
  };
  virtual void serve_open_requests(OpenRequests requests) = 0;
  // While `reason` is not empty, the end of the user's session waits for
  // the program, and the system shows the reason meanwhile where it can; an
  // empty one lets the session end at once again. Main thread only.
  virtual void set_session_end_reason(const std::string& reason) = 0;
};

// Connects to the display and prepares the loop. The platform reports page
// calls to shell.bridge() and exit requests to shell.request_exit().
std::expected<std::unique_ptr<Platform>, std::string> make_platform(Shell& shell);

}  // namespace shell
