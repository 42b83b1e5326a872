// The real launcher binary, installed into a temporary directory and run on
// a virtual display with a session bus, as a user would start it.
#include <arpa/inet.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "os/unique_fd.h"
#include "os/text.h"
#include "support/installation.h"
#include "support/launched.h"
#include "support/loopback.h"
#include "support/processes.h"
#include "support/x11_close.h"
#include "wendra_version.h"  // generated

namespace {

namespace fs = std::filesystem;
using testing_support::Launched;
using testing_support::hold_port;
using testing_support::read_text;

// What a failed start left in the data directory: only the lock that keeps
// a second launcher off it, never the data area itself.
std::vector<std::string> data_dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  ::pclose(pipe);
  return output;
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

// The launcher's window, by its process and title; empty when none shows up
// before the deadline (the display learns of a change once the launcher's
// event loop runs again).
std::string find_window(pid_t pid, const std::string& title_pattern = "^Wendra Server$") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    const std::string ids = run_command("xdotool search --all --pid " + std::to_string(pid) +
                                        " --name '" + title_pattern + "'");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    ::usleep(20000);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// The command an autostart entry runs, as GLib's own parser reads it and
// splits it when it launches the entry.
std::vector<std::string> autostart_command(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return {"(unreadable entry)"};
  std::vector<std::string> command;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr)) {
    for (gchar** arg = argv; *arg != nullptr; ++arg) command.emplace_back(*arg);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return command;
}

class LauncherTest : public testing_support::InstallationTest {
 protected:
  // A backend that listens at once, so that the start succeeds.
  LauncherTest()
      : InstallationTest(
            "e2e", testing_support::kAwkwardInstallName,
            "require('node:net').createServer().listen(Number(process.env.PORT), '127.0.0.1');\n") {
  }

  fs::path autostart_entry() const { return home_ / ".config/autostart/dev.wendra.server.desktop"; }

  // Starts the launcher and waits until setup has finished.
  std::unique_ptr<Launched> start() {
    auto launcher = std::make_unique<Launched>(install_ / "wendra-server", environment());
    EXPECT_TRUE(launcher->wait_for_line("[KIVO] Setup complete!"))
        << launcher->out() << launcher->err();
    return launcher;
  }
};

TEST_F(LauncherTest, StartsWithItsWindowHiddenOutOfTheTaskbarAtItsLeastSize) {
  Launched launcher(install_ / "wendra-server", environment());
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!")) << launcher.out() << launcher.err();
  EXPECT_TRUE(launcher.out().starts_with("[KIVO] Starting Wendra Server Kivo App...\n"));
  EXPECT_TRUE(launcher.wait_for_line("[KIVO] Setup phase - initializing..."));

  const std::string windows = run_command(
      "xdotool search --all --pid " + std::to_string(launcher.pid()) + " --name '^Wendra Server$'");
  ASSERT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << "not one window: " << windows;
  const std::string id = find_window(launcher.pid());

  const std::string info = run_command("xwininfo -id " + id);
  EXPECT_NE(info.find("Map State: IsUnMapped"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 300"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 200"), std::string::npos) << info;
  const std::string props =
      run_command("xprop -id " + id + " _NET_WM_STATE WM_NORMAL_HINTS WM_NAME");
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  // The user may make it larger, never smaller than what the page is laid
  // out for.
  EXPECT_NE(props.find("minimum size: 300 by 200"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;
  EXPECT_NE(props.find("\"Wendra Server\""), std::string::npos) << props;

  // The engine is neither loaded nor running until the window is shown.
  const std::string maps = read_text("/proc/" + std::to_string(launcher.pid()) + "/maps");
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libjavascriptcoregtk"), std::string::npos);
  // Its children are the backend and the guard of the backend's group, a
  // fork of the launcher itself: no web process runs.
  std::vector<std::string> names;
  for (const std::string& child : children_of(launcher.pid()))
    names.push_back(child.substr(child.find(" (") + 1));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"(node)", "(wendra-server)"}));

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

// The window that reports a failed start is the launcher's last: closing it
// ends the launcher. (After a start that did not fail, the window is where
// the user finds the launcher again, with a tray or without: closing it only
// hides it.)
TEST_F(LauncherTest, ClosingTheLastWindowIsAnExitRequest) {
  fs::remove(install_ / "resources/server-dist/index.js");
  Launched launcher(install_ / "wendra-server", environment());
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Setup complete!")) << launcher.err();
  const std::string id = find_window(launcher.pid(), "^Error: ");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing_support::request_close(std::stoul(id)));
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(LauncherTest, RegistersItselfToStartAtLogon) {
  const auto launcher = start();
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Autostart registered"));
  // The installation path holds spaces, quotes, $, a backtick, a backslash
  // and non-ASCII characters: the entry still starts exactly this file.
  EXPECT_EQ(autostart_command(autostart_entry()),
            std::vector<std::string>{(install_ / "wendra-server").string()});
}

// On a shared machine: an installation that another account can change
// (here one directory on its way open to all, and one whose group may
// write) is not registered to run at login, and says why; the rest of the
// start goes on. Inside a sticky directory open to all, such as /tmp, an
// installation of the user's own is registered (the test above).
TEST_F(LauncherTest, AnInstallationOthersCanChangeIsNotStartedAtLogon) {
  for (const auto mode : {fs::perms(0777), fs::perms(0775)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(install_, mode);
    const auto launcher = start();
    EXPECT_TRUE(launcher->wait_for_line(
        "[KIVO] Autostart not registered: other accounts can change " +
            os::diagnostic_form(install_.string()) + ", and with it what would run at your login",
        std::chrono::seconds(1), true))
        << launcher->err();
    EXPECT_EQ(launcher->out().find("[KIVO] Autostart registered"), std::string::npos);
    EXPECT_TRUE(launcher->wait_for_line("[KIVO] Backend server is ready on port 3001!",
                                        std::chrono::seconds(1)));
    EXPECT_FALSE(fs::exists(autostart_entry()));
  }
}

TEST_F(LauncherTest, UsersDisablingOfTheAutostartEntrySurvives) {
  fs::create_directories(autostart_entry().parent_path());
  std::ofstream(autostart_entry()) << "[Desktop Entry]\nType=Application\nName=Wendra Server\n"
                                      "Exec=/old/place/wendra-server\nHidden=true\n"
                                      "X-GNOME-Autostart-enabled=false\n";
  const auto launcher = start();
  const std::string entry = read_text(autostart_entry());
  EXPECT_NE(entry.find("Hidden=true\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=false\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("/old/place"), std::string::npos) << entry;
}

TEST_F(LauncherTest, UnwritableAutostartLocationIsSilent) {
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config/autostart") << "not a directory";
  const auto launcher = start();
  EXPECT_EQ(launcher->out().find("[KIVO] Autostart"), std::string::npos) << launcher->out();
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Starting backend server (sidecar) on port 3001..."));
  EXPECT_EQ(launcher->err(), "");
}

TEST_F(LauncherTest, TakesTheFirstFreePort) {
  const auto held_3001 = hold_port(3001), held_3002 = hold_port(3002);
  ASSERT_TRUE(held_3001 && held_3002);
  const auto launcher = start();
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Starting backend server (sidecar) on port 3003..."))
      << launcher->out();
}

TEST_F(LauncherTest, NoFreePortShowsTheWindowWithTheError) {
  std::vector<os::UniqueFd> held;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    held.push_back(hold_port(port));
    ASSERT_TRUE(held.back()) << port;
  }
  const auto launcher = start();
  EXPECT_EQ(launcher->err(), "[KIVO] ERROR: No available ports found (3001-3010)\n");
  EXPECT_TRUE(launcher->out().ends_with("[KIVO] Setup complete!\n")) << launcher->out();
  EXPECT_EQ(data_dir_entries(app_data_dir()), std::vector<std::string>{"launcher.lock"});

  const std::string id = find_window(launcher->pid(), "^Error: ");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(run_command("xwininfo -id " + id).find("Map State: IsViewable"), std::string::npos);
  EXPECT_EQ(run_command("xprop -id " + id + " _NET_WM_NAME"),
            "_NET_WM_NAME(UTF8_STRING) = \"Error: No available ports found (3001-3010)\"\n");
}

TEST_F(LauncherTest, MissingServerEntryNamesItsFullPath) {
  fs::remove(install_ / "resources/server-dist/index.js");
  const auto launcher = start();
  EXPECT_EQ(launcher->err(), "[KIVO] ERROR: Server entry point not found: " +
                                 (install_ / "resources/server-dist/index.js").string() + "\n");
  EXPECT_EQ(data_dir_entries(app_data_dir()), std::vector<std::string>{"launcher.lock"});
}

TEST_F(LauncherTest, PreparesTheDataAreaAndSeedsBuiltInPlugins) {
  const fs::path plugin = install_ / "resources/server-dist/plugins-builtin/hello";
  fs::create_directories(plugin / "node_modules/dep");
  std::ofstream(plugin / "index.js") << "module.exports = {};\n";
  std::ofstream(plugin / "node_modules/dep/index.js") << "module.exports = 1;\n";

  const auto first = start();
  EXPECT_TRUE(first->wait_for_line("[KIVO] Seeded built-in plugin: hello")) << first->out();
  EXPECT_TRUE(fs::is_directory(app_data_dir() / "shared-workspace"));
  EXPECT_EQ(read_text(app_data_dir() / "plugins/hello/node_modules/dep/index.js"),
            "module.exports = 1;\n");
  ::kill(first->pid(), SIGTERM);
  ASSERT_TRUE(first->wait_exit().has_value());

  const auto second = start();
  EXPECT_EQ(second->out().find("Seeded"), std::string::npos) << second->out();
}

// The permission bits of what is at `path` itself; 0 when nothing is.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Every directory the launcher makes for the user is the user's alone,
// whatever the umask, from the XDG base directories down to the web view's
// profile; its log file and its lock are too. A directory that was there
// keeps its mode, and what is made below it is private all the same.
TEST_F(LauncherTest, EveryDirectoryItMakesForTheUserIsTheUsersAlone) {
  // Listens, and ends by its own choice once the readiness wait has seen
  // it: a second start then shows the log window, which makes the web view
  // and its profile.
  std::ofstream(entry(), std::ios::binary | std::ios::trunc)
      << "const s = require('node:net').createServer(() => process.exit(0));\n"
         "s.listen(Number(process.env.PORT), '127.0.0.1');\n";
  fs::create_directories(install_ / "resources/server-dist/plugins-builtin/hello/lib");
  std::ofstream(install_ / "resources/server-dist/plugins-builtin/hello/lib/index.js") << "1;\n";

  struct Case {
    const char* name;
    mode_t umask;
    bool share_exists;  // ~/.local/share made beforehand, open to all
  };
  for (const Case& c :
       {Case{"fresh home, umask 022", 022, false}, Case{"fresh home, umask 000", 000, false},
        Case{"~/.local/share there with 0755", 022, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms(0755));
    if (c.share_exists) {
      fs::create_directories(home_ / ".local/share");
      fs::permissions(home_ / ".local", fs::perms(0755));
      fs::permissions(home_ / ".local/share", fs::perms(0755));
    }
    const mode_t old_umask = ::umask(c.umask);  // inherited by the launcher
    const auto launcher = start();
    ASSERT_TRUE(launcher->wait_for_line("[KIVO] Server sidecar exited: { code: 0, signal: none }"))
        << launcher->out();
    Launched second(install_ / "wendra-server", environment());
    ::umask(old_umask);
    ASSERT_TRUE(second.wait_exit().has_value());
    const fs::path web_cache = home_ / ".cache/dev.wendra.server";
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(web_cache); },
                                            std::chrono::seconds(20)))
        << "no web view cache: " << launcher->out() << launcher->err();
    ::kill(launcher->pid(), SIGTERM);
    ASSERT_TRUE(launcher->wait_exit().has_value());

    const unsigned base = c.share_exists ? 0755 : 0700;
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {".local", base},
        {".local/share", base},
        {".local/share/dev.wendra.server", 0700},
        {".local/share/dev.wendra.server/shared-workspace", 0700},
        {".local/share/dev.wendra.server/plugins", 0700},
        {".local/share/dev.wendra.server/plugins/hello", 0700},
        {".local/share/dev.wendra.server/plugins/hello/lib", 0700},
        {".local/share/dev.wendra.server/launcher.lock", 0600},
        {".config", 0700},
        {".config/autostart", 0700},
        {".local/state", 0700},
        {".local/state/dev.wendra.server", 0700},
        {".local/state/dev.wendra.server/logs", 0700},
        {".local/state/dev.wendra.server/logs/wendra-server.log", 0600},
        {".cache", 0700},
        {".cache/dev.wendra.server", 0700},
    };
    for (const auto& [path, mode] : expected) {
      EXPECT_EQ(mode_of(home_ / path), mode)
          << std::oct << path << " is 0" << mode_of(home_ / path);
    }
    // The plugin's files keep the modes they were installed with.
    EXPECT_EQ(mode_of(home_ / ".local/share/dev.wendra.server/plugins/hello/lib/index.js"),
              mode_of(install_ / "resources/server-dist/plugins-builtin/hello/lib/index.js"));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `merged` is `out` and `err` interleaved, each in its own order.
bool interleaves(const std::vector<std::string>& merged, const std::vector<std::string>& out,
                 const std::vector<std::string>& err) {
  std::size_t o = 0, e = 0;
  for (const std::string& line : merged) {
    if (o < out.size() && line == out[o]) {
      ++o;
    } else if (e < err.size() && line == err[e]) {
      ++e;
    } else {
      return false;
    }
  }
  return o == out.size() && e == err.size();
}

// Everything the launcher wrote, its own lines and the backend's, is in its
// log file in the user's state area, under a line saying which launcher
// started when.
TEST_F(LauncherTest, KeepsALogFileOfEverythingItWrote) {
  std::ofstream(entry(), std::ios::binary | std::ios::trunc)
      << "console.log('listening soon');\n"
         "console.error('a warning with \\u00e9 and a tab\\t');\n"
         "require('node:net').createServer().listen(Number(process.env.PORT), '127.0.0.1');\n";
  const auto launcher = start();
  ASSERT_TRUE(launcher->wait_for_line("[SERVER] a warning with é and a tab\t",
                                      std::chrono::seconds(20), true))
      << launcher->err();
  ::kill(launcher->pid(), SIGTERM);
  ASSERT_TRUE(launcher->wait_exit().has_value());

  const fs::path log = home_ / ".local/state/dev.wendra.server/logs/wendra-server.log";
  const auto lines = lines_of(read_text(log));
  ASSERT_FALSE(lines.empty()) << log;
  EXPECT_TRUE(
      lines.front().starts_with("[KIVO] Wendra Server " WENDRA_VERSION_TEXT " log, started 20"))
      << lines.front();
  const std::vector<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_TRUE(interleaves(rest, lines_of(launcher->out()), lines_of(launcher->err())))
      << "log file:\n"
      << read_text(log) << "stdout:\n"
      << launcher->out() << "stderr:\n"
      << launcher->err();
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(log.parent_path() / "wendra-server.1.log"));
}

// A start that hands over to the running launcher leaves that launcher's
// log file as it is: no rotation, none of its own lines.
TEST_F(LauncherTest, AStartThatHandsOverLeavesTheRunningLog) {
  const auto first = start();
  Launched second(install_ / "wendra-server", environment());
  const auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.out() << second.err();
  ::kill(first->pid(), SIGTERM);
  ASSERT_TRUE(first->wait_exit().has_value());

  const fs::path logs = home_ / ".local/state/dev.wendra.server/logs";
  EXPECT_FALSE(fs::exists(logs / "wendra-server.1.log"));
  const std::string text = read_text(logs / "wendra-server.log");
  EXPECT_EQ(text.find("already running"), std::string::npos) << text;
  EXPECT_NE(text.find("[KIVO] Setup complete!"), std::string::npos) << text;
}

TEST_F(LauncherTest, ALogDirectoryThatCannotBeMadeIsOneLineAndTheStartGoesOn) {
  const fs::path state = home_ / ".local/state/dev.wendra.server";
  fs::create_directories(state);
  std::ofstream(state / "logs") << "in the way";
  const auto launcher = start();
  std::vector<std::string> errors;
  std::ranges::copy_if(
      lines_of(launcher->err()), std::back_inserter(errors),
      [](const std::string& line) { return line.find("log") != std::string::npos; });
  ASSERT_EQ(errors.size(), 1u) << launcher->err();
  EXPECT_TRUE(errors[0].starts_with("[KIVO] Cannot keep a log file in \"" +
                                    (state / "logs").string() + "\": "))
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("; going on without one")) << errors[0];
  EXPECT_EQ(launcher->err().find("ERROR"), std::string::npos) << launcher->err();
  EXPECT_EQ(read_text(state / "logs"), "in the way");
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
  EXPECT_TRUE(launcher.err().starts_with("error while building kivo application: "))
      << launcher.err();
  EXPECT_TRUE(launcher.err().ends_with("\n"));
  EXPECT_EQ(launcher.err().find("Setup"), std::string::npos);
}

}  // namespace
