// The window shell as the application composes and runs it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/log.h"
#include "os/tasks.h"
#include "shell/bridge.h"
#include "shell/instance.h"
#include "shell/manifest.h"
#include "shell/paths.h"
#include "shell/state_registry.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "shell/window_set.h"

namespace shell {

class Platform;

enum class RunEventKind {
  Ready,          // the event loop has started
  ExitRequested,  // last window closed, a termination signal, or request_exit()
  Exit,           // the event loop has ended; the process ends next
  // Not raised: the window, tray and menu are handled where they are made
  // (docs/manifest.md).
  WindowEvent,
  TrayEvent,
  MenuEvent,
};

struct RunEvent {
  RunEventKind kind;
  // An exit request because the user's session ends: whatever the exit
  // does must be done within a few seconds, or the system cuts it short.
  bool session_ending = false;
};

class Shell;

// Holds the event loop open past exit requests while it lives; see
// Shell::hold_exit().
class ExitHold {
 public:
  ExitHold(ExitHold&& other) noexcept : shell_(std::exchange(other.shell_, nullptr)) {}
  ExitHold& operator=(ExitHold&&) = delete;
  ExitHold(const ExitHold&) = delete;
  ~ExitHold();

 private:
  friend class Shell;
  explicit ExitHold(Shell* shell) : shell_(shell) {}
  Shell* shell_;
};

using SetupHook = std::function<void(Shell&)>;
using RunEventHandler = std::function<void(Shell&, const RunEvent&)>;

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop for the rest of the process's life.
  [[noreturn]] void run(RunEventHandler handler);
  // The same, returning the exit status instead of ending the process.
  int run_until_exit(RunEventHandler handler);

  template <class T>
  T& state() const {
    return states_.get<T>();
  }
  const StateRegistry& states() const { return states_; }

  const AppManifest& manifest() const { return manifest_; }
  const PathResolver& path() const { return paths_; }
  const Bridge& bridge() const { return bridge_; }
  os::TaskRunner& tasks() { return tasks_; }
  // The shell's own messages (untagged), on the logger it was built with.
  const os::Log& log() const { return log_; }

  // The window with this label, or null when there is none (any more).
  Window* window(std::string_view label);
  // Makes the windows the manifest marks for creation at start; the event
  // loop does it once it has started, before the setup hook.
  std::expected<void, std::string> create_windows();

  // Runs `task` on the main thread; callable from any thread.
  void post(std::function<void()> task);

  // Raises an exit request; callable from any thread. Nothing vetoes it.
  void request_exit();

  // The session is ending (a logoff, a shutdown): the system may end the
  // process as soon as this returns. Raises the exit request at once,
  // unless one was raised before, then runs the event loop until every exit
  // hold is gone or `limit` has passed. Main thread only.
  void finish_before_session_end(std::chrono::milliseconds limit);

  // For the setup hook, whose work blocks the event loop: lets the loop run
  // for up to `duration` (zero: only what is ready now), and says whether an
  // exit has been requested, so that a long start can give way to it. While
  // the hook runs, an exit request is only recorded; the run-event handler
  // hears of it once the hook has returned. Main thread only.
  bool exit_requested_within(std::chrono::milliseconds duration);

  // Keeps the event loop running after an exit request until the returned
  // hold is gone: for work that must end before the process does, such as
  // the backend's stop. Further exit requests still reach the run-event
  // handler meanwhile. Main thread only; the hold may be dropped anywhere.
  ExitHold hold_exit();

  // The tray facility: the icon is held by the shell until the program ends.
  // A failure may leave an icon that shows up later, once a panel that
  // shows tray icons starts.
  std::expected<void, std::string> add_tray_icon(TrayIconSpec spec);
  // Changes the tooltip of the icons added so far. Main thread only.
  void set_tray_tooltip(const TrayTooltip& tooltip);
  // Shows again what the check items of the icons' menus say. Main thread
  // only.
  void refresh_tray_menu();
  // Whether the desktop shows the icon now (see Platform::tray_hosted).
  // Main thread only.
  bool tray_hosted() const;

  // Opens `url` with the user's default handler.
  std::expected<void, std::string> open_url(const std::string& url);
  // Opens the folder `dir` in the desktop's file manager.
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir);

  // See Platform::set_session_end_reason. Main thread only.
  void set_session_end_reason(const std::string& reason);

 private:
  friend class Builder;
  Shell(const AppManifest& manifest, StateRegistry states,
        std::vector<std::unique_ptr<Module>> modules, CommandHandler handler, SetupHook setup,
        OpenHandler on_open, const os::Logger& logger);
  friend class ExitHold;
  void on_loop_ready();
  void emit(RunEventKind kind, bool session_ending = false);
  void release_exit_hold();

  const AppManifest& manifest_;
  os::Log log_;
  StateRegistry states_;
  PathResolver paths_;
  Bridge bridge_;
  SetupHook setup_;
  OpenHandler on_open_;
  RunEventHandler handler_;
  os::TaskRunner tasks_;
  std::unique_ptr<Platform> platform_;
  // Destroyed before the platform that made them.
  WindowSet windows_{*this};
  // Main thread only.
  int exit_holds_ = 0;
  bool exit_requested_ = false;
  bool exit_heard_ = false;  // the run-event handler has had an exit request
  bool in_setup_ = false;
  int deferred_exit_requests_ = 0;  // raised while the setup hook ran
};

class Builder {
 public:
  Builder& module(std::unique_ptr<Module> module);

  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    states_.manage<T>(std::forward<Args>(args)...);
    return *this;
  }

  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // What the application does when a second start asks it to open.
  Builder& on_open_request(OpenHandler handler);
  // Where the shell's own messages go; the standard streams unless said.
  // The logger must outlive the shell.
  Builder& logger(const os::Logger& logger);

  // Builds the application from the manifest: connects to the display and
  // prepares the event loop. The error is the shell's own description.
  std::expected<std::unique_ptr<Shell>, std::string> build(const AppManifest& manifest);

  // The same on a platform of the caller's choice (tests run the shell's
  // portable half over a fake one).
  using PlatformFactory =
      std::function<std::expected<std::unique_ptr<Platform>, std::string>(Shell&)>;
  std::expected<std::unique_ptr<Shell>, std::string> build(const AppManifest& manifest,
                                                           const PlatformFactory& make);

 private:
  StateRegistry states_;
  std::vector<std::unique_ptr<Module>> modules_;
  CommandHandler handler_;
  SetupHook setup_;
  OpenHandler on_open_;
  const os::Logger* logger_ = &os::standard_logger();
};

}  // namespace shell
