// The real launcher with real Node backends (tests/fixtures/backend.js, set
// up through environment variables the launcher hands down): how it starts
// the backend, relays its output, waits for it and ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "support/launched.h"
#include "support/launches.h"
#include "support/loopback.h"
#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Launched;
using testing_support::all_gone_within;
using testing_support::eventually;
using testing_support::peak_memory_kib;
using testing_support::read_text;
using testing_support::running;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What is left of standard output without the launcher's own lines: the
// relayed bytes, exactly.
std::string relayed(const std::string& out) {
  std::string rest;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\n', start), out.size() - 1) + 1;
    const std::string_view line(out.data() + start, end - start);
    if (!line.starts_with("[KIVO] ")) rest += line;
    start = end;
  }
  return rest;
}

// The launcher's lines about the wait for the backend, in order.
std::vector<std::string> wait_lines(const std::string& out) {
  std::vector<std::string> lines = lines_of(out);
  std::erase_if(lines, [](const std::string& line) {
    return !line.starts_with("[KIVO] Waiting for backend") &&
           !line.starts_with("[KIVO]   Health check") &&
           !line.starts_with("[KIVO] Backend server is ready");
  });
  return lines;
}

std::string http_get(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  return response;
}

class BackendTest : public testing_support::LaunchesTest {
 protected:
  BackendTest() : LaunchesTest("backend-e2e", testing_support::kAwkwardInstallName) {}
};

const std::string kWaiting = "[KIVO] Waiting for backend to be ready on port 3001...";
const std::string kReady = "[KIVO] Backend server is ready on port 3001!";
const std::string kSetupComplete = "[KIVO] Setup complete!";

std::string progress(int attempt) {
  return "[KIVO]   Health check attempt " + std::to_string(attempt) + "/30";
}

TEST_F(BackendTest, StartsNodeWithTheEntryAloneInTheDataDirWithItsOwnVariables) {
  Launched& launcher = launch({{"PORT", "1"},
                               {"NODE_ENV", "development"},
                               {"SHARED_WORKSPACE_PATH", "/junk"},
                               {"WENDRA_PLUGINS_DIR", "more junk"}});
  ASSERT_TRUE(launcher.wait_for_line(kReady)) << launcher.out() << launcher.err();
  const json started = record(launcher);
  ASSERT_TRUE(started.is_object()) << started;

  EXPECT_EQ(started["program"], (install_ / "node").string());
  EXPECT_EQ(started["args"].get<std::vector<std::string>>(), std::vector{entry().string()});
  EXPECT_EQ(started["cwd"], fs::canonical(app_data_dir()).string());
  // Each exactly once: the inherited values are replaced, not shadowed.
  auto env = started["env"].get<std::vector<std::string>>();
  std::ranges::sort(env);
  EXPECT_EQ(env, (std::vector<std::string>{
                     "NODE_ENV=production",
                     "PORT=3001",
                     "SHARED_WORKSPACE_PATH=" + (app_data_dir() / "shared-workspace").string(),
                     "WENDRA_PLUGINS_DIR=" + (app_data_dir() / "plugins").string(),
                 }));

  for (const std::string& line :
       {"[KIVO] Server index: " + entry().string(),
        "[KIVO] Working dir:  " + app_data_dir().string(),
        "[KIVO] Shared workspace: " + (app_data_dir() / "shared-workspace").string(),
        "[KIVO] Plugins dir: " + (app_data_dir() / "plugins").string()}) {
    EXPECT_TRUE(launcher.wait_for_line(line, 1s)) << line << "\nnot in\n" << launcher.out();
  }
}

TEST_F(BackendTest, RelaysEveryOutputLineByteForByte) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* output;
    bool on_stderr;
    std::string relayed;  // the only relayed bytes, on that stream
    bool backend_ends;    // with its exit reported after the output
  } cases[] = {
      // A line keeps its terminator, and the relay adds its own.
      {"lf", false, "[SERVER] listening\n\n", false},
      {"crlf_stderr", true, "[SERVER] warn\r\n\n", false},
      // A carriage return alone ends a line too, as progress output has it.
      {"lone_cr", false, "[SERVER] 50%\r\n", false},
      // One replacement character per maximal invalid sequence; valid ones stay.
      {"invalid_utf8", false,
       "[SERVER] a" + replacement + replacement + "b" + replacement + "c \xC3\xA9\n\n", false},
      {"last_line_no_terminator", false, "[SERVER] tail\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Launched& launcher = launch({{"WENDRA_TEST_OUTPUT", c.output}});
    const std::string exited = "[KIVO] Server sidecar exited: { code: 0, signal: none }";
    // Not fatal: the comparison below shows best what came instead.
    EXPECT_TRUE(
        launcher.wait_for_line(c.relayed.substr(0, c.relayed.find('\n')), 20s, c.on_stderr));
    ASSERT_TRUE(launcher.wait_for_line(c.backend_ends ? exited : kSetupComplete)) << launcher.out();

    const std::string out = launcher.out().substr(0, launcher.out().find(exited));
    EXPECT_EQ(relayed(out), c.on_stderr ? "" : c.relayed);
    EXPECT_EQ(launcher.err(), c.on_stderr ? c.relayed : "");
    stop_all();
  }
}

TEST_F(BackendTest, LongLineIsRelayedInPiecesOfOneMebibyteWithBoundedMemory) {
  Launched& launcher = launch({{"WENDRA_TEST_OUTPUT", "big_line"}});
  ASSERT_TRUE(launcher.wait_for_line("[SERVER] done", 30s))
      << launcher.out().size() << " bytes out";

  const std::string piece = "[SERVER] " + std::string(1 << 20, 'x');
  std::size_t pieces = 0, xs = 0;
  for (const std::string& line : lines_of(relayed(launcher.out()))) {
    const auto n = static_cast<std::size_t>(std::ranges::count(line, 'x'));
    if (n == 0) continue;
    ++pieces;
    xs += n;
    EXPECT_TRUE(line == piece) << "a piece of " << line.size() << " bytes: " << line.substr(0, 40);
  }
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(xs, 3u << 20);

  // Measured on the virtual display: idle, the launcher peaks at 23 MiB, or
  // at 78 MiB when it is the first program on the session bus and brings up
  // the accessibility services; this line adds about 9 MiB. Relaying holds a
  // few pieces at a time, so 200 MiB leaves ample margin, yet a launcher
  // that copies the output over and over or keeps it blows through it.
  const long peak = peak_memory_kib(launcher.pid());
  ASSERT_GT(peak, 0) << "no VmHWM for the running launcher";
  EXPECT_LT(peak, 200 << 10) << "peak resident memory " << peak << " KiB";
}

TEST_F(BackendTest, WaitReportsEveryFifthFailedAttemptUntilTheBackendListens) {
  const struct {
    const char* listen;
    std::vector<std::string> lines;
  } cases[] = {
      {"now", {kWaiting, kReady}},
      // Attempts come every 500 ms: 3.2 s in, five have failed and ten have not.
      {"3200", {kWaiting, progress(5), kReady}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Launched& launcher = launch({{"WENDRA_TEST_LISTEN", c.listen}});
    ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
    EXPECT_EQ(wait_lines(launcher.out()), c.lines);
    EXPECT_EQ(launcher.err(), "");
    stop_all();
  }
}

TEST_F(BackendTest, WaitGivesUpAfterThirtyAttemptsWhetherTheBackendRunsOrNot) {
  // Neither backend ever listens, so both launchers can wait on port 3001
  // side by side: the second starts once the first has taken its port.
  Launched& silent = launch({{"WENDRA_TEST_LISTEN", "never"}});
  ASSERT_TRUE(silent.wait_for_line("[KIVO] Starting backend server (sidecar) on port 3001..."));
  const fs::path other_home = root_ / "home-2";
  fs::create_directories(other_home);
  Launched& quitting = launch({{"WENDRA_TEST_LISTEN", "never"},
                               {"WENDRA_TEST_EXIT", "3@1000"},
                               {"HOME", other_home.string()}});

  const std::vector<std::string> failed_wait = {
      kWaiting, progress(5), progress(10), progress(15), progress(20), progress(25), progress(30)};
  for (Launched* launcher : {&silent, &quitting}) {
    ASSERT_TRUE(launcher->wait_for_line(kSetupComplete, 40s)) << launcher->out();
    EXPECT_EQ(wait_lines(launcher->out()), failed_wait);
    EXPECT_LT(launcher->out().find(progress(30)), launcher->out().find(kSetupComplete));
    EXPECT_EQ(launcher->err(),
              "[KIVO] ERROR: Backend server failed to start after 30 seconds on port 3001\n");
  }
  EXPECT_TRUE(quitting.wait_for_line("[KIVO] Server sidecar exited: { code: 3, signal: none }", 1s))
      << quitting.out();

  // The failed wait leaves the backend alone; the exit request still ends it.
  const pid_t backend = backend_pid(silent);
  ASSERT_GT(backend, 0);
  EXPECT_TRUE(running(backend));
  ::kill(silent.pid(), SIGTERM);
  const auto status = silent.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(all_gone_within({backend}, 5s));
}

TEST_F(BackendTest, ExitRequestKillsTheBackendAndWhatItStarted) {
  const fs::path pid_file = root_ / "pids";
  Launched& launcher = launch({{"WENDRA_TEST_GRANDCHILD", pid_file.string()}});
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 10s));
  std::vector<pid_t> pids(2);
  std::istringstream(read_text(pid_file)) >> pids[0] >> pids[1];
  ASSERT_TRUE(running(pids[0]) && running(pids[1])) << read_text(pid_file);

  ::kill(launcher.pid(), SIGTERM);
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(all_gone_within(pids, 5s)) << "backend " << pids[0] << ", its child " << pids[1];
  for (const pid_t pid : pids) {
    if (running(pid)) ::kill(pid, SIGKILL);  // nothing outlives a failure here
  }
}

// Every exit request asks the backend to end and waits for it: the data it
// was writing is whole, its own exit code is relayed, and the launcher ends
// after it, never before.
TEST_F(BackendTest, ExitRequestLetsTheBackendFinishWritingItsData) {
  const fs::path data = app_data_dir() / "shared-workspace/state.dat";
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    fs::remove(data);
    Launched& launcher = launch({{"WENDRA_TEST_ON_STOP", "finish:state.dat"}});
    ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
    const pid_t backend = backend_pid(launcher);
    ASSERT_GT(backend, 0);

    ::kill(launcher.pid(), signal);
    const auto status = launcher.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(running(backend)) << "the launcher ended before its backend";
    EXPECT_EQ(fs::file_size(data), 2 * (64u << 10) + 1) << "the backend was cut off while writing";
    EXPECT_EQ(read_text(data.string() + ".requests"), "1");
    EXPECT_TRUE(
        launcher.out().ends_with("[KIVO] Server sidecar exited: { code: 0, signal: none }\n"))
        << launcher.out();
    stop_all();
  }
}

// A backend that does not end when asked, and its child that does not
// either: both are killed once the grace period is over.
TEST_F(BackendTest, BackendThatIgnoresTheExitRequestIsKilledWithItsChildAfterTheGrace) {
  const fs::path pid_file = root_ / "pids";
  Launched& launcher =
      launch({{"WENDRA_TEST_ON_STOP", "ignore"}, {"WENDRA_TEST_GRANDCHILD", pid_file.string()}});
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 10s));
  std::vector<pid_t> pids(2);
  std::istringstream(read_text(pid_file)) >> pids[0] >> pids[1];

  ::kill(launcher.pid(), SIGTERM);
  const auto status = launcher.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running long after the grace period";
  EXPECT_TRUE(all_gone_within(pids, 1s)) << "backend " << pids[0] << ", its child " << pids[1];
  EXPECT_TRUE(launcher.out().ends_with("[KIVO] Server sidecar exited: { code: none, signal: 9 }\n"))
      << launcher.out();
  for (const pid_t pid : pids) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// Killed outright, the launcher cannot stop its backend itself; the group's
// guard stands in for it, with the same grace.
TEST_F(BackendTest, KilledLauncherStillLetsTheBackendFinishWritingItsData) {
  const fs::path data = app_data_dir() / "shared-workspace/state.dat";
  Launched& launcher = launch({{"WENDRA_TEST_ON_STOP", "finish:state.dat"}});
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
  const pid_t backend = backend_pid(launcher);
  ASSERT_GT(backend, 0);

  ::kill(launcher.pid(), SIGKILL);
  EXPECT_TRUE(all_gone_within({backend}, 10s)) << "backend " << backend << " outlived the launcher";
  std::error_code error;
  EXPECT_EQ(fs::file_size(data, error), 2 * (64u << 10) + 1)
      << "the backend was cut off while writing";
  // Asked once: a second request is commonly read as "end at once".
  EXPECT_EQ(read_text(data.string() + ".requests"), "1");
}

TEST_F(BackendTest, KilledLauncherLeavesNoBackendBehind) {
  Launched& launcher = launch();
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
  const pid_t backend = backend_pid(launcher);
  ASSERT_GT(backend, 0);
  ASSERT_TRUE(running(backend));

  ::kill(launcher.pid(), SIGKILL);
  EXPECT_TRUE(all_gone_within({backend}, 1s)) << "backend " << backend << " outlived the launcher";
}

TEST_F(BackendTest, ExitRequestAfterTheBackendEndedIsJustAnExit) {
  Launched& launcher = launch({{"WENDRA_TEST_EXIT", "0@2000"}});
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Server sidecar exited: { code: 0, signal: none }"))
      << launcher.out();
  const std::string out = launcher.out(), err = launcher.err();

  ::kill(launcher.pid(), SIGTERM);
  const auto status = launcher.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(launcher.out(), out);
  EXPECT_EQ(launcher.err(), err);
}

// Another program that listens on the backend's port (here the test; on a
// shared machine, another account) is not the backend: the wait goes on
// with its lines unchanged, and its failure names the holder.
TEST_F(BackendTest, AnotherProgramsListenerOnThePortIsNotTheBackend) {
  Launched& launcher = launch({{"WENDRA_TEST_LISTEN", "never"}});
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Starting backend server (sidecar) on port 3001..."));
  const auto held = testing_support::hold_port(3001);
  ASSERT_TRUE(held);
  ASSERT_TRUE(launcher.wait_for_line(kSetupComplete, 40s)) << launcher.out();
  EXPECT_EQ(launcher.out().find("is ready"), std::string::npos) << launcher.out();
  EXPECT_EQ(wait_lines(launcher.out()),
            (std::vector<std::string>{kWaiting, progress(5), progress(10), progress(15),
                                      progress(20), progress(25), progress(30)}));
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(launcher.err(),
            "[KIVO] ERROR: Backend server failed to start after 30 seconds on port 3001: another "
            "program listens there (pid " +
                std::to_string(::getpid()) + ", account " + user->pw_name + ")\n");
}

TEST_F(BackendTest, BackendOnTheNextFreePortAnswersRequests) {
  const auto held = testing_support::hold_port(3001);
  ASSERT_TRUE(held);
  Launched& launcher = launch();
  ASSERT_TRUE(launcher.wait_for_line("[KIVO] Backend server is ready on port 3002!"))
      << launcher.out();
  const std::string response = http_get(3002);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 ") && response.ends_with("\r\n\r\nok"))
      << response;
}

}  // namespace
