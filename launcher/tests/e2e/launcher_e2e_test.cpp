// The real launcher binary, installed into a temporary directory and run on
// a virtual display with a session bus, as a user would start it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/launched.h"
#include "support/x11_close.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Launched;

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  ::pclose(pipe);
  return output;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes whose parent is `pid`.
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_text(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid) children.push_back(stat.substr(0, close + 1));
  }
  return children;
}

// The launcher's window, by its process and title; empty when there is none.
std::string find_window(pid_t pid) {
  std::string ids = run_command("xdotool search --all --pid " + std::to_string(pid) +
                                " --name '^Wendra Server$'");
  return ids.substr(0, ids.find('\n'));
}

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("wendra-e2e-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // An installation path with spaces, quotes and characters outside ASCII.
    install_ = root_ / "Wendra Sérver 'x' \"y\"";
    home_ = root_ / "home";
    fs::create_directories(install_ / "resources/server-dist");
    fs::create_directories(home_);
    fs::copy_file(LAUNCHER_BINARY, install_ / "wendra-server");
    fs::copy_file(WEBVIEW_MODULE, install_ / fs::path(WEBVIEW_MODULE).filename());
    fs::create_symlink(NODE_BINARY, install_ / "node");
    std::ofstream(install_ / "resources/server-dist/index.js") << "setInterval(() => {}, 1000);\n";
  }

  void TearDown() override { fs::remove_all(root_); }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt}};
  }

  fs::path root_, install_, home_;
};

TEST_F(LauncherTest, StartsWithItsWindowHiddenOutOfTheTaskbarAndFixedInSize) {
  Launched launcher(install_ / "wendra-server", environment());
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!")) << launcher.out() << launcher.err();
  EXPECT_TRUE(launcher.out().starts_with("[KIVO] Starting Wendra Server Kivo App...\n"));
  EXPECT_TRUE(launcher.wait_for_line("[KIVO] Setup phase - initializing..."));

  const std::string windows = run_command("xdotool search --all --pid " +
                                          std::to_string(launcher.pid()) + " --name '^Wendra Server$'");
  ASSERT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << "not one window: " << windows;
  const std::string id = find_window(launcher.pid());

  const std::string info = run_command("xwininfo -id " + id);
  EXPECT_NE(info.find("Map State: IsUnMapped"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 300"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 200"), std::string::npos) << info;
  const std::string props = run_command("xprop -id " + id + " _NET_WM_STATE WM_NORMAL_HINTS WM_NAME");
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("minimum size: 300 by 200"), std::string::npos) << props;
  EXPECT_NE(props.find("maximum size: 300 by 200"), std::string::npos) << props;
  EXPECT_NE(props.find("\"Wendra Server\""), std::string::npos) << props;

  // The engine is neither loaded nor running until the window is shown.
  const std::string maps = read_text("/proc/" + std::to_string(launcher.pid()) + "/maps");
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libjavascriptcoregtk"), std::string::npos);
  const auto children = children_of(launcher.pid());
  EXPECT_TRUE(children.empty()) << children.front();

  ::kill(launcher.pid(), SIGTERM);
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(launcher.err().find("ERROR"), std::string::npos) << launcher.err();
}

TEST_F(LauncherTest, TerminationSignalsAreExitRequests) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Launched launcher(install_ / "wendra-server", environment());
    ASSERT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!")) << launcher.err();
    ::kill(launcher.pid(), signal);
    const auto status = launcher.wait_exit();
    ASSERT_TRUE(status.has_value()) << strsignal(signal);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << strsignal(signal) << ": wait status " << *status;
  }
}

TEST_F(LauncherTest, ClosingTheLastWindowIsAnExitRequest) {
  Launched launcher(install_ / "wendra-server", environment());
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!")) << launcher.err();
  const std::string id = find_window(launcher.pid());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing_support::request_close(std::stoul(id)));
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(LauncherTest, BuildFailureIsReportedAfterTheBanner) {
  auto env = environment();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Launched launcher(install_ / "wendra-server", env);
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(launcher.out(), "[KIVO] Starting Wendra Server Kivo App...\n");
  EXPECT_TRUE(launcher.err().starts_with("error while building kivo application: ")) << launcher.err();
  EXPECT_TRUE(launcher.err().ends_with("\n"));
  EXPECT_EQ(launcher.err().find("Setup"), std::string::npos);
}

}  // namespace
