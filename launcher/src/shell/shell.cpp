#include "shell/app.h"

#include <cstdlib>

#include "os/log.h"
#include "shell/platform.h"

namespace shell {

App::App(const AppManifest& manifest, StateRegistry states,
         std::vector<std::unique_ptr<Module>> modules, CommandHandler handler, SetupHook setup)
    : manifest_(manifest),
      states_(std::move(states)),
      paths_(manifest.identifier),
      bridge_(manifest, std::move(modules), std::move(handler)),
      setup_(std::move(setup)) {}

App::~App() = default;

void App::run(RunEventHandler handler) { std::exit(run_until_exit(std::move(handler))); }

int App::run_until_exit(RunEventHandler handler) {
  handler_ = std::move(handler);
  const int status = platform_->run([this] { on_loop_ready(); });
  emit(RunEventKind::Exit);
  return status;
}

void App::on_loop_ready() {
  emit(RunEventKind::Ready);
  if (auto created = platform_->create_windows(); !created) {
    // Without its window the application cannot do what it is for; the
    // setup hook must not run against a half-built shell.
    os::log_err("error while creating the application's windows: " + created.error());
    std::abort();
  }
  if (setup_) setup_(*this);
}

void App::emit(RunEventKind kind) {
  if (handler_) handler_(*this, RunEvent{kind});
}

Window* App::window(std::string_view label) { return platform_->window(label); }

void App::post(std::function<void()> task) { platform_->post(std::move(task)); }

void App::request_exit() {
  platform_->post([this] {
    emit(RunEventKind::ExitRequested);
    platform_->quit();
  });
}

std::expected<void, std::string> App::add_tray_icon(TrayIconSpec spec) {
  return platform_->add_tray_icon(std::move(spec));
}

std::expected<void, std::string> App::open_url(const std::string& url) {
  return platform_->open_url(url);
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

std::expected<std::unique_ptr<App>, std::string> Builder::build(const AppManifest& manifest) {
  return build(manifest, &make_platform);
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(const AppManifest& manifest,
                                                                const PlatformFactory& make) {
  std::unique_ptr<App> app(new App(manifest, std::move(states_), std::move(modules_),
                                   std::move(handler_), std::move(setup_)));
  auto platform = make(*app);
  if (!platform) return std::unexpected(platform.error());
  app->platform_ = std::move(*platform);
  return app;
}

}  // namespace shell
