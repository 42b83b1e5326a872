// One launcher per user data directory, with the real launcher on a session
// bus of its own: a second start hands over to the running one and starts
// no backend; a killed launcher's lock goes with the last of its processes;
// a hung one is named and still no second backend starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/browser.h"
#include "support/desktop_services.h"
#include "support/launches.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Launched;
using testing_support::read_text;
using testing_support::running;

constexpr char kBanner[] = "[KIVO] Starting Wendra Server Kivo App...\n";

class InstanceTest : public testing_support::LaunchesTest {
 protected:
  InstanceTest() : LaunchesTest("instance", "install") {}

  void SetUp() override {
    LaunchesTest::SetUp();
    opened_ = testing_support::install_recording_browser(home_, root_);
  }

  // Starts a launcher and waits until its backend is up.
  Launched& launch_ready(const testing_support::Settings& settings = {}) {
    Launched& launcher = launch(settings);
    EXPECT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!", 30s))
        << launcher.out() << launcher.err();
    return launcher;
  }

  // A second start: it must end by itself, having started no backend.
  int run_second(Launched& second) {
    const auto status = second.wait_exit(30s);
    EXPECT_TRUE(status.has_value()) << "the second start did not end: " << second.out();
    EXPECT_TRUE(record(second, 0ms).is_null()) << "the second start started a backend";
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  fs::path opened_;
  // A panel with a tray: a second start opens the backend in the browser.
  testing_support::Watcher watcher_;
};

TEST_F(InstanceTest, SecondStartHandsOverAndTheFirstOpensTheBrowserOnce) {
  Launched& first = launch_ready();
  Launched& second = launch();
  EXPECT_EQ(run_second(second), 0) << second.err();
  EXPECT_EQ(second.out(),
            std::string(kBanner) +
                "[KIVO] Wendra Server is already running (port 3001); asked it to open\n");
  EXPECT_EQ(second.err(), "");

  // The browser stand-in creates the file before it writes the address.
  EXPECT_TRUE(eventually([&] { return read_text(opened_) == "http://localhost:3001\n"; }, 10s))
      << "opened: " << read_text(opened_);
  EXPECT_TRUE(running(backend_pid(first)));
}

// Another program on [::1] at the backend's port (on a shared machine,
// another account), where browsers may look for "localhost" first: the
// browser is sent to the address only the backend holds, and the log says
// why.
TEST_F(InstanceTest, TheBrowserIsSentWhereOnlyTheBackendListens) {
  Launched& first = launch_ready();
  const auto held = testing_support::hold_ipv6_port(3001);
  if (!held) GTEST_SKIP() << "no IPv6 loopback here";
  Launched& second = launch();
  EXPECT_EQ(run_second(second), 0) << second.err();
  EXPECT_TRUE(eventually([&] { return read_text(opened_) == "http://127.0.0.1:3001\n"; }, 10s))
      << "opened: " << read_text(opened_);
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(first.wait_for_line("[KIVO] Another program listens on [::1]:3001 (pid " +
                                      std::to_string(::getpid()) + ", account " + user->pw_name +
                                      "), where a browser may look for localhost: opening "
                                      "http://127.0.0.1:3001 instead",
                                  5s))
      << first.out();
}

// The lock file renamed away while the launcher runs: a second start still
// finds the running launcher, by the lock on its data directory, and hands
// over to it instead of starting a second backend on the same data.
TEST_F(InstanceTest, ALockFileRenamedWhileHeldStillHandsOver) {
  Launched& first = launch_ready();
  fs::rename(app_data_dir() / "launcher.lock", app_data_dir() / "launcher.lock.moved");
  Launched& second = launch();
  EXPECT_EQ(run_second(second), 0) << second.err();
  EXPECT_EQ(second.out(),
            std::string(kBanner) +
                "[KIVO] Wendra Server is already running (port 3001); asked it to open\n");
  EXPECT_TRUE(eventually([&] { return read_text(opened_) == "http://localhost:3001\n"; }, 10s))
      << "opened: " << read_text(opened_);
  EXPECT_TRUE(running(backend_pid(first)));
}

// The data directory is held by another process, and the name its pid
// makes on the bus belongs to a third (a launcher in another pid namespace
// on the same bus could hold it): that name's owner is not the holder, so
// its answer is not taken for the holder's, and no backend starts.
TEST_F(InstanceTest, ABusNameNotOwnedByTheLockHolderIsNotAsked) {
  fs::create_directories(app_data_dir());
  fs::permissions(app_data_dir(), fs::perms::owner_all);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int dir = ::open(app_data_dir().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::flock(dir, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool locked = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } kill_holder{holder};
  ASSERT_TRUE(locked);

  static constexpr char kLauncherXml[] = R"XML(
<node>
  <interface name="dev.wendra.server.Launcher">
    <method name="Activate">
      <arg name="platform_data" type="a{sv}" direction="in"/>
      <arg name="answer" type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";
  static constexpr GDBusInterfaceVTable kAnswers3001 = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 3001u));
      },
      nullptr,
      nullptr,
      {}};
  const std::string name = "dev.wendra.server.Launcher.pid" + std::to_string(holder);
  const testing_support::BusService impostor(kLauncherXml, "/dev/wendra/server/Launcher",
                                             name.c_str(), &kAnswers3001, nullptr);

  Launched& second = launch();
  EXPECT_EQ(run_second(second), 1) << second.out();
  EXPECT_EQ(second.out(), kBanner);
  EXPECT_NE(
      second.err().find("[KIVO] Wendra Server is already running (pid " + std::to_string(holder) +
                        ") but did not answer within 5 s: its name on the session bus "
                        "belongs to another process (pid " +
                        std::to_string(::getpid()) + "); not starting a second server"),
      std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(InstanceTest, AStartingBackendIsOpenedOnceItIsReady) {
  Launched& first = launch({{"WENDRA_TEST_LISTEN", "2500"}});
  ASSERT_TRUE(first.wait_for_line("[KIVO] Waiting for backend to be ready on port 3001..."));
  Launched& second = launch();
  EXPECT_EQ(run_second(second), 0) << second.err();
  EXPECT_EQ(second.out(),
            std::string(kBanner) + "[KIVO] Wendra Server is already running; asked it to open\n");
  // Its address would not have answered before now.
  const bool ready_before = first.out().find("is ready") != std::string::npos;
  if (!ready_before) {
    EXPECT_FALSE(fs::exists(opened_));
  }

  ASSERT_TRUE(first.wait_for_line("[KIVO] Backend server is ready on port 3001!"));
  // The browser stand-in creates the file before it writes the address.
  EXPECT_TRUE(eventually([&] { return read_text(opened_) == "http://localhost:3001\n"; }, 10s))
      << "opened: " << read_text(opened_);
}

TEST_F(InstanceTest, DifferentDataDirectoriesRunSideBySide) {
  Launched& first = launch_ready();
  Launched& second = launch_ready({{"XDG_DATA_HOME", (root_ / "other data").string()}});
  EXPECT_TRUE(first.wait_for_line("[KIVO] Backend server is ready on port 3001!", 0ms));
  EXPECT_TRUE(second.wait_for_line("[KIVO] Backend server is ready on port 3002!", 0ms))
      << second.out();
  EXPECT_TRUE(running(backend_pid(first)));
  EXPECT_TRUE(running(backend_pid(second)));
}

// The killed launcher's backend is stopped by its guard, which takes a
// second to finish writing: the next start waits for that, then starts as
// usual.
TEST_F(InstanceTest, AKilledLaunchersLockLastsUntilItsBackendHasFinished) {
  Launched& first = launch_ready({{"WENDRA_TEST_ON_STOP", "finish:stop-marker"}});
  const pid_t old_backend = backend_pid(first);
  ASSERT_GT(old_backend, 0);
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(first.wait_exit(10s));

  Launched& next = launch_ready();
  EXPECT_TRUE(next.wait_for_line("[KIVO] Backend server is ready on port 3001!", 0ms))
      << next.out() << next.err();
  const fs::path marker = app_data_dir() / "shared-workspace/stop-marker";
  ASSERT_EQ(read_text(marker).size(), 2u * (64u << 10) + 1) << "the old backend did not finish";
  ASSERT_FALSE(record(next).is_null());
  // Its record is written when it starts: after the old one's last write.
  EXPECT_GE(fs::last_write_time(root_ / "record-1.json"), fs::last_write_time(marker));
  EXPECT_FALSE(running(old_backend));
}

TEST_F(InstanceTest, AHungLauncherIsNamedAndNoSecondBackendStarts) {
  Launched& first = launch_ready();
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  Launched& second = launch();
  const int status = run_second(second);
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(second.out(), kBanner);
  EXPECT_NE(second.err().find("[KIVO] Wendra Server is already running (pid " +
                              std::to_string(first.pid()) + ") but did not answer within 5 s: "),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(second.err().ends_with("; not starting a second server\n")) << second.err();
  EXPECT_FALSE(fs::exists(opened_));
}

}  // namespace
