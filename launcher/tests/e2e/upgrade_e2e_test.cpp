// An upgrade under a running launcher, with the real launcher on a session
// bus of its own with a panel's tray and a notification service: its
// installation replaced the way dpkg replaces files (each new file written
// beside the old, then renamed over it), or left without an executable; and
// an installation whose web view module is of another build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/desktop_services.h"
#include "support/launches.h"
#include "wendra_version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Launched;
using testing_support::read_text;
using testing_support::running;

constexpr char kReady[] = "[KIVO] Backend server is ready on port 3001!";

class UpgradeTest : public testing_support::LaunchesTest {
 protected:
  UpgradeTest() : LaunchesTest("upgrade", "install") {}

  void TearDown() override {
    // The successor is no child of the test's: it goes first, with its
    // backend, so that the launchers' check finds every backend gone.
    if (successor_ > 0) {
      ::kill(successor_, SIGTERM);
      if (!eventually([&] { return !running(successor_); }, 20s)) ::kill(successor_, SIGKILL);
    }
    LaunchesTest::TearDown();
  }

  // As dpkg unpacks a file: the new one beside the old, then renamed over
  // it, so that the old file's inode lives on in whoever has it open.
  void replace_as_dpkg_does(const fs::path& file, const fs::path& from) {
    const fs::path unpacked = file.string() + ".dpkg-new";
    fs::copy_file(from, unpacked, fs::copy_options::overwrite_existing);
    fs::permissions(unpacked, fs::status(from).permissions());
    fs::rename(unpacked, file);
  }

  pid_t lock_holder() const {
    const std::string text = read_text(app_data_dir() / "launcher.lock");
    return text.empty() ? 0 : std::stoi(text);
  }

  static ino_t inode_of(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  pid_t successor_ = 0;
};

TEST_F(UpgradeTest, AReplacedInstallationComesBackAsTheNewVersionOnTheSamePort) {
  testing_support::Watcher watcher;
  testing_support::Notifications notifications;
  Launched& old = launch({{"WENDRA_TEST_ON_STOP", "finish:stopped"}});
  ASSERT_TRUE(old.wait_for_line(kReady, 30s)) << old.out() << old.err();
  ASSERT_EQ(watcher.wait_for_items(1, 10s).size(), 1u);
  const pid_t old_backend = backend_pid(old);
  ASSERT_GT(old_backend, 0);

  // The whole package: the launcher, its module and the backend.
  replace_as_dpkg_does(launcher_path(), LAUNCHER_BINARY);
  replace_as_dpkg_does(install_ / fs::path(WEBVIEW_MODULE).filename(), WEBVIEW_MODULE);
  const fs::path backend_copy = root_ / "index.js";
  fs::copy_file(entry(), backend_copy);
  replace_as_dpkg_does(entry(), backend_copy);

  const auto status = old.wait_exit(40s);
  ASSERT_TRUE(status.has_value()) << "the old launcher did not end: " << old.out() << old.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string said = "[KIVO] Wendra Server was updated to version " WENDRA_VERSION_TEXT
                           ": stopping the server and restarting as the new version (pid ";
  ASSERT_NE(old.out().find(said), std::string::npos) << old.out();
  successor_ = std::stoi(old.out().substr(old.out().find(said) + said.size()));

  // Stopped as on Quit: asked once, and given the time to finish writing.
  const fs::path stopped = app_data_dir() / "shared-workspace/stopped";
  EXPECT_EQ(read_text(stopped).size(), 2u * (64u << 10) + 1);
  EXPECT_EQ(read_text(stopped.string() + ".requests"), "1");
  EXPECT_FALSE(running(old_backend));

  // The successor runs from the new file, holds the lock, and its backend,
  // the only one, is on the old one's port.
  const auto count_of = [](const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(
      old.read_until([&] { return count_of(old.out(), "[KIVO] Setup complete!\n") == 2; }, 30s))
      << old.out() << old.err();
  EXPECT_EQ(count_of(old.out(), std::string(kReady) + "\n"), 2u) << old.out();
  EXPECT_EQ(lock_holder(), successor_);
  EXPECT_EQ(inode_of("/proc/" + std::to_string(successor_) + "/exe"), inode_of(launcher_path()));
  const pid_t new_backend = backend_pid(old);
  EXPECT_NE(new_backend, old_backend);
  EXPECT_TRUE(running(new_backend));
  EXPECT_EQ(record(old)["env"][0], "PORT=3001");

  // The tray item is back, and the user hears once why it went.
  const auto items = watcher.wait_for_items(2, 20s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[1].find("-" + std::to_string(successor_) + "-"), std::string::npos) << items[1];
  const auto shown = notifications.wait_for(1, 20s);
  EXPECT_EQ(shown, std::vector<std::string>{
                       "Wendra Server|Wendra Server was updated to version " WENDRA_VERSION_TEXT
                       " and restarted."});
  EXPECT_EQ(notifications.wait_for(2, 1s).size(), 1u);
  EXPECT_EQ(old.err(), "");
}

// A package that removed the executable (or failed half way): the launcher
// that runs keeps serving, and says why it did not restart.
TEST_F(UpgradeTest, WithoutANewExecutableTheRunningOneKeepsServing) {
  Launched& launcher = launch();
  ASSERT_TRUE(launcher.wait_for_line(kReady, 30s)) << launcher.out() << launcher.err();
  const pid_t backend = backend_pid(launcher);
  fs::rename(launcher_path(), root_ / "set-aside");

  const std::string said =
      "[KIVO] Wendra Server's installation has changed, but its new version cannot start: "
      "cannot start \"" +
      launcher_path().string() +
      "\": No such file or directory (os error 2); this version keeps running";
  EXPECT_TRUE(launcher.wait_for_line(said, 20s, true)) << launcher.err();
  EXPECT_TRUE(running(launcher.pid()));
  EXPECT_TRUE(running(backend));
  EXPECT_EQ(lock_holder(), launcher.pid());
  EXPECT_TRUE(testing_support::answers_on(3001));
}

// A module built elsewhere, beside this launcher from its start: the
// window says why it has no page, and nothing of the module is called.
TEST_F(UpgradeTest, AWebViewModuleOfAnotherBuildIsNeverCalled) {
  fs::copy_file(OTHER_BUILD_MODULE, install_ / fs::path(WEBVIEW_MODULE).filename(),
                fs::copy_options::overwrite_existing);
  // No panel: a second start shows the window.
  Launched& launcher = launch();
  ASSERT_TRUE(launcher.wait_for_line(kReady, 30s)) << launcher.out() << launcher.err();
  Launched& second = launch();
  ASSERT_TRUE(second.wait_exit(30s).has_value());

  const std::string said =
      "web view unavailable: Wendra Server was updated while it ran: quit Wendra Server and "
      "start it again to use the new version (its web view module is of build "
      "\"bother0build\", this launcher of build \"";
  EXPECT_TRUE(
      launcher.read_until([&] { return launcher.err().find(said) != std::string::npos; }, 20s))
      << launcher.err();
  EXPECT_TRUE(running(launcher.pid()));
  EXPECT_TRUE(running(backend_pid(launcher)));
  EXPECT_TRUE(testing_support::answers_on(3001));
}

}  // namespace
