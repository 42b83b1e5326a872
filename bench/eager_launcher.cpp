// The launcher of comparison for the idle measurement: the launcher as it
// ships, except that each window's web view is made with the window at
// start, as launchers that keep a ready page do, instead of when the window
// is first shown. The platform is the real one, with only that added.
#include <memory>
#include <utility>

#include "composition/launcher.h"
#include "shell/app_window.h"
#include "shell/platform.h"

namespace {

class EagerPlatform final : public shell::Platform {
 public:
  explicit EagerPlatform(std::unique_ptr<shell::Platform> real) : real_(std::move(real)) {}

  std::expected<std::unique_ptr<shell::AppWindow>, std::string> make_window(
      const shell::WindowSpec& spec) override {
    auto window = real_->make_window(spec);
    // A failure is the window's own to tell, as on its first show.
    if (window) [[maybe_unused]]
      auto made = (*window)->prepare_web_view();
    return window;
  }

  int run(std::function<void()> on_ready) override { return real_->run(std::move(on_ready)); }
  void quit() override { real_->quit(); }
  void run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) override {
    real_->run_for(duration, done);
  }
  void post(std::function<void()> task) override { real_->post(std::move(task)); }
  std::expected<void, std::string> add_tray_icon(shell::TrayIconSpec spec) override {
    return real_->add_tray_icon(std::move(spec));
  }
  void set_tray_tooltip(const shell::TrayTooltip& tooltip) override {
    real_->set_tray_tooltip(tooltip);
  }
  void refresh_tray_menu() override { real_->refresh_tray_menu(); }
  bool tray_hosted() const override { return real_->tray_hosted(); }
  std::expected<void, std::string> open_url(const std::string& url) override {
    return real_->open_url(url);
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir) override {
    return real_->open_folder(dir);
  }
  void serve_open_requests(OpenRequests requests) override {
    real_->serve_open_requests(std::move(requests));
  }
  void set_session_end_reason(const std::string& reason) override {
    real_->set_session_end_reason(reason);
  }

 private:
  std::unique_ptr<shell::Platform> real_;
};

}  // namespace

int main() {
  composition::run_launcher(
      [](shell::Shell& shell) -> std::expected<std::unique_ptr<shell::Platform>, std::string> {
        auto real = shell::make_platform(shell);
        if (!real) return std::unexpected(real.error());
        return std::make_unique<EagerPlatform>(std::move(*real));
      });
}
