// The setup sequence over a fake shell: its lines, its single error report
// and what it leaves behind, with the real file system and real ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/logs.h"
#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "os/paths.h"
#include "os/unique_fd.h"
#include "backend/process_world.h"
#include "presentation/presentation.h"
#include "setup/setup.h"
#include "support/captured_output.h"
#include "support/fake_platform.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using testing_support::hold_port;

// Each test starts with an empty home directory, calls run_setup() once, then checks the captured
// text, the windows and managed state still held by shell_, and whether the data directory exists.
class SetupSequence : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test programs running at once out of each other's home.
    home_ = fs::temp_directory_path() / ("wendra-setup-" + std::to_string(::getpid()));
    // A killed run skips TearDown() and process ids come round again, so leftovers go first; an
    // old data directory would fail the checks that none was created.
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // Any of these, if set, would take the place of the default under HOME, and app_data_dir()
    // would then look in the wrong directory.
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs the sequence the way the shell does: once, after the windows exist.
  void run_setup(const shell::AppManifest& manifest) {
    shell::Builder builder;
    builder.manage<app::Logs>()
        .manage<app::AppState>()
        .manage<backend::Lifecycle>()
        .manage<presentation::Shown>()
        .setup([](shell::Shell& shell) {
          shell.state<backend::Lifecycle>().bind(shell);
          presentation::follow_backend(shell);
          setup::run_setup(shell);
          // Asked for last, so that run_until_exit() below returns once the sequence has gone
          // through, whether or not it reported an error.
          shell.request_exit();
        });
    testing_support::FakePlatform* platform = nullptr;
    shell_ = testing_support::build_fake_shell(builder, manifest, &platform);
    ASSERT_NE(shell_, nullptr);
    // Capturing starts after the shell is built, so the exact comparisons see only what the run
    // writes.
    testing_support::CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
    shell_->run_until_exit(nullptr);
    out_ = out.finish();
    err_ = err.finish();
  }

  fs::path app_data_dir() const { return home_ / ".local/share/dev.wendra.server"; }

  fs::path home_;
  // Outlives run_setup() so that the tests can look at windows and state after the loop has ended.
  std::unique_ptr<shell::Shell> shell_;
  std::string out_, err_;
};

TEST_F(SetupSequence, NoFreePortIsReportedOnceAndInTheWindowTitle) {
  // The descriptors stay open to the end of the test, which keeps all ten ports taken while setup
  // looks for one.
  std::vector<os::UniqueFd> held;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    held.push_back(hold_port(port));
    ASSERT_TRUE(held.back()) << port << " is used by something else on this machine";
  }
  run_setup(app::app_manifest);

  // Compared whole: the closing line comes even after the failure, and no line tells of a backend
  // being started.
  EXPECT_EQ(out_,
            "[KIVO] Setup phase - initializing...\n"
            "[KIVO] Autostart registered\n"
            "[KIVO] Setup complete!\n");
  EXPECT_EQ(err_, "[KIVO] ERROR: No available ports found (3001-3010)\n");
  shell::Window* window = shell_->window("server-logs");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->is_visible());
  EXPECT_EQ(window->title(), "Error: No available ports found (3001-3010)");
  EXPECT_FALSE(fs::exists(app_data_dir()));
  // No port was chosen, so the state still gives 3001, though that port is taken.
  EXPECT_EQ(app::get_backend_port(shell_->state<app::AppState>()), 3001);
  EXPECT_EQ(app::get_backend_status(shell_->state<app::AppState>())["state"], "failed");
}

TEST_F(SetupSequence, MissingServerEntryStopsBeforeAnyDirectoryIsCreated) {
  // The resource directory is this test program's; it has no backend.
  const fs::path entry = os::executable_path()->parent_path() / "resources/server-dist/index.js";
  ASSERT_FALSE(fs::exists(entry));
  run_setup(app::app_manifest);

  const std::string message = "Server entry point not found: " + entry.string();
  // Cut off after "30" because the port depends on what is free on the machine: 3001 and 3010 both
  // match.
  EXPECT_NE(out_.find("[KIVO] Starting backend server (sidecar) on port 30"), std::string::npos)
      << out_;
  EXPECT_TRUE(out_.ends_with("[KIVO] Setup complete!\n")) << out_;
  EXPECT_EQ(err_, "[KIVO] ERROR: " + message + "\n");
  EXPECT_EQ(shell_->window("server-logs")->title(), "Error: " + message);
  EXPECT_FALSE(fs::exists(app_data_dir()));
}

TEST_F(SetupSequence, WithoutTheWindowOnlyTheErrorLineIsWritten) {
  // A copy, so the manifest the other tests pass keeps its windows.
  shell::AppManifest windowless = app::app_manifest;
  windowless.windows = {};
  run_setup(windowless);
  EXPECT_TRUE(err_.starts_with("[KIVO] ERROR: Server entry point not found: ")) << err_;
  EXPECT_EQ(shell_->window("server-logs"), nullptr);
  EXPECT_TRUE(out_.ends_with("[KIVO] Setup complete!\n")) << out_;
}

}  // namespace
