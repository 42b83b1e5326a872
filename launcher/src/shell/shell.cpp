/*
 * Turns what the application registers on a Builder into a running Shell and steers that shell
 * from start to exit. build() moves the collected parts into the Shell and then attaches a
 * platform, whose event loop run_until_exit() enters. Once the loop runs, on_loop_ready() raises
 * Ready, makes the windows, calls the setup hook and then delivers the exit requests put off
 * meanwhile. Exit requests and hold releases arrive as posted tasks, so the exit flags and
 * counters they share need no lock.
 */
#include "shell/shell.h"

#include <cstdlib>

#include "os/log.h"
#include "shell/platform.h"

namespace shell {

// Keeps a reference to `manifest`, not a copy, so the manifest must outlive the shell. platform_
// is still null here; Builder::build() fills it in.
Shell::Shell(const AppManifest& manifest, StateRegistry states,
             std::vector<std::unique_ptr<Module>> modules, CommandHandler handler, SetupHook setup,
             OpenHandler on_open, const os::Logger& logger)
    : manifest_(manifest),
      log_(logger),
      states_(std::move(states)),
      paths_(manifest.identifier),
      bridge_(manifest, std::move(modules), std::move(handler)),
      setup_(std::move(setup)),
      on_open_(std::move(on_open)) {}

// Defined here because the header only forward-declares Platform, and destroying the unique_ptr to
// it needs the complete type.
Shell::~Shell() = default;

// std::exit does not unwind the stack, so local objects of the callers are not destroyed,
// including a unique_ptr that owns this shell.
void Shell::run(RunEventHandler handler) { std::exit(run_until_exit(std::move(handler))); }

int Shell::run_until_exit(RunEventHandler handler) {
  handler_ = std::move(handler);
  const int status = platform_->run([this] { on_loop_ready(); });
  emit(RunEventKind::Exit);
  return status;
}

void Shell::on_loop_ready() {
  emit(RunEventKind::Ready);
  if (auto created = create_windows(); !created) {
    // Without its window the application cannot do what it is for; the
    // setup hook must not run against a half-built shell.
    log_.err("error while creating the application's windows: " + created.error());
    std::abort();
  }
  if (!setup_) return;
  in_setup_ = true;
  setup_(*this);
  in_setup_ = false;
  // One event per recorded request: two requests during setup give two ExitRequested events. A
  // session end during setup resets the count to zero, so nothing is raised twice.
  for (; deferred_exit_requests_ > 0; --deferred_exit_requests_) {
    exit_heard_ = true;
    emit(RunEventKind::ExitRequested);
  }
  // request_exit() skipped its own quit during setup, so it is made up for here, unless the hook
  // or the handler took a hold.
  if (exit_requested_ && exit_holds_ == 0) platform_->quit();
}

void Shell::emit(RunEventKind kind, bool session_ending) {
  if (handler_) handler_(*this, RunEvent{kind, session_ending});
}

Window* Shell::window(std::string_view label) { return windows_.find(label); }

std::expected<void, std::string> Shell::create_windows() {
  return windows_.create_at_start(
      manifest_, [this](const WindowSpec& spec) { return platform_->make_window(spec); });
}

void Shell::post(std::function<void()> task) { platform_->post(std::move(task)); }

void Shell::request_exit() {
  // Posted even from the main thread, so the caller returns before the handler hears of the
  // request.
  platform_->post([this] {
    // Set before the setup check, because exit_requested_within() reads it while the hook is still
    // running.
    exit_requested_ = true;
    if (in_setup_) {
      ++deferred_exit_requests_;
      return;
    }
    exit_heard_ = true;
    emit(RunEventKind::ExitRequested);
    // Checked after the event, since the handler may have called hold_exit() in response to it.
    if (exit_holds_ == 0) platform_->quit();
  });
}

void Shell::finish_before_session_end(std::chrono::milliseconds limit) {
  // Tests exit_heard_ rather than exit_requested_: a request recorded during setup has not reached
  // the handler yet.
  if (!exit_heard_) {
    // Even while the setup hook runs: there is no later to defer it to.
    exit_requested_ = exit_heard_ = true;
    deferred_exit_requests_ = 0;
    emit(RunEventKind::ExitRequested, true);
  }
  // Releases are posted tasks, so the count can fall only while the loop runs. If the limit passes
  // first, the last release quits later.
  platform_->run_for(limit, [this] { return exit_holds_ == 0; });
  if (exit_holds_ == 0) platform_->quit();
}

bool Shell::exit_requested_within(std::chrono::milliseconds duration) {
  platform_->run_for(duration, [this] { return exit_requested_; });
  return exit_requested_;
}

ExitHold Shell::hold_exit() {
  ++exit_holds_;
  return ExitHold(this);
}

void Shell::release_exit_hold() {
  // With two holds, the first release leaves one and does nothing; the second reaches zero and
  // quits if an exit was requested.
  if (--exit_holds_ == 0 && exit_requested_) platform_->quit();
}

ExitHold::~ExitHold() {
  // A moved-from hold has a null pointer, so each hold is released once. The count belongs to the
  // main thread, hence the post; the shell must outlive the hold.
  if (shell_ != nullptr) shell_->post([shell = shell_] { shell->release_exit_hold(); });
}

std::expected<void, std::string> Shell::add_tray_icon(TrayIconSpec spec) {
  return platform_->add_tray_icon(std::move(spec));
}

void Shell::set_tray_tooltip(const TrayTooltip& tooltip) { platform_->set_tray_tooltip(tooltip); }

void Shell::refresh_tray_menu() { platform_->refresh_tray_menu(); }

bool Shell::tray_hosted() const { return platform_->tray_hosted(); }

std::expected<void, std::string> Shell::open_url(const std::string& url) {
  return platform_->open_url(url);
}

std::expected<void, std::string> Shell::open_folder(const std::filesystem::path& dir) {
  return platform_->open_folder(dir);
}

void Shell::set_session_end_reason(const std::string& reason) {
  platform_->set_session_end_reason(reason);
}

Builder& Builder::module(std::unique_ptr<Module> module) {
  modules_.push_back(std::move(module));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::logger(const os::Logger& logger) {
  logger_ = &logger;
  return *this;
}

Builder& Builder::on_open_request(OpenHandler handler) {
  on_open_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<Shell>, std::string> Builder::build(const AppManifest& manifest) {
  return build(manifest, &make_platform);
}

// Moves the registered parts out of the builder, so a builder serves for one build, even a failed
// one.
std::expected<std::unique_ptr<Shell>, std::string> Builder::build(const AppManifest& manifest,
                                                                  const PlatformFactory& make) {
  std::unique_ptr<Shell> shell(new Shell(manifest, std::move(states_), std::move(modules_),
                                         std::move(handler_), std::move(setup_),
                                         std::move(on_open_), *logger_));
  // The factory gets a shell without a platform, so it must not call methods that forward to
  // platform_.
  auto platform = make(*shell);
  if (!platform) return std::unexpected(platform.error());
  shell->platform_ = std::move(*platform);
  // Open requests are served only when both callbacks are set. The raw pointer stays valid when
  // the unique_ptr is handed to the caller, as the Shell itself does not move.
  if (shell->on_open_.answer && shell->on_open_.open) {
    Shell* served = shell.get();
    shell->platform_->serve_open_requests(
        {.answer = [served] { return served->on_open_.answer(*served); },
         .open = [served] { served->on_open_.open(*served); }});
  }
  return shell;
}

}  // namespace shell
