// The real launcher with real Node backends (tests/fixtures/backend.js) when
// things go wrong: the launcher killed or crashing, many starts and exits,
// a reader of its output that goes away, floods of output, ports taken
// under its feet, an awkward installation path.
//
// This program makes itself the subreaper of whatever its launchers leave
// behind, so that a process that outlives its launcher shows up here as a
// child of ours instead of vanishing into init.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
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
using testing_support::children_of;
using testing_support::eventually;
using testing_support::peak_memory_kib;
using testing_support::proc_stat;
using testing_support::read_text;
using testing_support::running;
using testing_support::Settings;

const std::string kReady = "[KIVO] Backend server is ready on port 3001!";
const std::string kSetupComplete = "[KIVO] Setup complete!";
const std::string kExitedNormally = "[KIVO] Server sidecar exited: { code: 0, signal: none }";

std::string command_line(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::ranges::replace(text, '\0', ' ');
  return text;
}

// The pipes a process holds, as the kernel names them ("pipe:[inode]").
std::set<std::string> pipes_of(pid_t pid) {
  std::set<std::string> pipes;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes;
}

// A port taken the way no probe can foresee: bound, so the backend cannot
// bind it, but not listening, so that no connection to it succeeds.
os::UniqueFd bind_port(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

std::size_t code_points(const std::string& utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Follows one of the launcher's output streams as it is read and checks that
// a flood of the backend (see `flood` in backend.js) comes out whole and in
// order, without keeping it. Each relayed piece is "[SERVER] " + piece +
// "\n", where a piece is a whole line with its terminator, or a 1 MiB part
// of a longer one; a piece keeps its own line feed and the relay adds one,
// so a whole line is followed by an empty one. The launcher's own lines may
// come between pieces, never inside one.
class FloodChecker {
 public:
  static constexpr std::size_t kPiece = 1u << 20;

  // One line of `bytes` bytes, or short numbered lines up to `bytes`.
  FloodChecker(bool one_line, std::uint64_t bytes, bool launcher_lines_allowed)
      : one_line_(one_line), bytes_(bytes), launcher_lines_allowed_(launcher_lines_allowed) {
    for (std::size_t p = 0; p < pattern_.size(); ++p) pattern_[p] = static_cast<char>('a' + p % 23);
  }

  void feed(std::string_view data) {
    while (!data.empty() && failure_.empty()) {
      const std::size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(data);
        if (partial_.size() > kPiece + 64)
          fail("a message of over " + std::to_string(partial_.size()) + " bytes");
        return;
      }
      if (partial_.empty()) {
        line(data.substr(0, end));
      } else {
        partial_.append(data.substr(0, end));
        line(partial_);
        partial_.clear();
      }
      data.remove_prefix(end + 1);
    }
  }

  bool complete() const { return complete_ && !blank_due_; }
  bool failed() const { return !failure_.empty(); }
  const std::string& exit_line() const { return exit_line_; }

  // Empty when everything arrived exactly; else what went wrong first.
  std::string verdict() const {
    if (!failure_.empty()) return failure_;
    if (!complete()) return "incomplete: " + position();
    if (!partial_.empty()) return "an unfinished message at the end: " + head(partial_);
    return "";
  }

 private:
  void line(std::string_view text) {
    if (blank_due_) {
      if (!text.empty()) fail("no empty line after a whole line, but: " + head(text));
      blank_due_ = false;
      return;
    }
    if (text.starts_with("[KIVO] ") && launcher_lines_allowed_) {
      if (text.starts_with("[KIVO] Server sidecar exited: ")) exit_line_ = text;
      return;
    }
    if (!text.starts_with("[SERVER] ")) return fail("not a relayed line: " + head(text));
    const std::string_view piece = text.substr(9);
    // A piece with its own line feed is shorter than a whole piece.
    const bool whole_line = piece.size() != kPiece;
    blank_due_ = whole_line;
    if (complete_) return fail("more than the flood: " + head(piece));
    if (one_line_) {
      if (piece.size() > bytes_ - offset_ ||
          std::memcmp(piece.data(), pattern_.data() + offset_ % 23, piece.size()) != 0) {
        return fail("a piece of " + std::to_string(piece.size()) +
                    " bytes that is not the line's next part");
      }
      offset_ += piece.size();
      if (whole_line && offset_ != bytes_) return fail("the line ended early");
      complete_ = whole_line;
      return;
    }
    if (!whole_line) return fail("a short line relayed in parts");
    char expected[64];
    char* end = std::to_chars(expected, expected + 32, index_).ptr;
    end = std::fill_n(end, index_ % 23, '.');
    if (piece != std::string_view(expected, end)) return fail("got " + head(piece));
    ++index_;
    offset_ += piece.size() + 1;
    complete_ = offset_ >= bytes_;
  }

  std::string position() const {
    return one_line_
               ? std::to_string(offset_) + " of " + std::to_string(bytes_) + " bytes of the line"
               : "after line " + std::to_string(index_) + " (" + std::to_string(offset_) +
                     " bytes)";
  }

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what + ", " + position();
  }

  static std::string head(std::string_view text) { return std::string(text.substr(0, 60)); }

  const bool one_line_;
  const std::uint64_t bytes_;
  const bool launcher_lines_allowed_;
  std::string pattern_ = std::string(kPiece + 23, '\0');
  std::string partial_;
  bool blank_due_ = false;
  bool complete_ = false;
  std::uint64_t offset_ = 0;  // bytes of the flood seen, line feeds included
  std::uint64_t index_ = 0;   // the next numbered line
  std::string exit_line_;
  std::string failure_;
};

class FaultTest : public testing_support::LaunchesTest {
 protected:
  FaultTest() : LaunchesTest("fault-e2e", "Wendra Server") {}

  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A launcher made to abort leaves no core file behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }

  void TearDown() override {
    stop_all();
    EXPECT_TRUE(eventually([&] { return live_orphans().empty(); }, 5s)) << describe(live_orphans());
    for (const pid_t pid : live_orphans()) ::kill(pid, SIGKILL);
  }

  // A ready launcher whose backend has started a child of its own: the
  // backend's pid and its child's.
  std::vector<pid_t> launch_with_grandchild(Launched*& launcher, Settings settings = {}) {
    const fs::path pid_file = root_ / ("pids-" + std::to_string(runs_.size()));
    settings["WENDRA_TEST_GRANDCHILD"] = pid_file.string();
    launcher = &launch(settings);
    if (!launcher->wait_for_line(kReady) ||
        !eventually([&] { return fs::exists(pid_file); }, 10s)) {
      ADD_FAILURE() << "not ready:\n" << launcher->out() << launcher->err();
      return {};
    }
    std::vector<pid_t> pids(2);
    std::istringstream(read_text(pid_file)) >> pids[0] >> pids[1];
    EXPECT_TRUE(running(pids[0]) && running(pids[1])) << read_text(pid_file);
    return pids;
  }

  // What outlived its parent and came to us: reaps those that have ended
  // and returns those that still run. Launchers are ours, not orphans.
  std::vector<pid_t> live_orphans() {
    std::vector<pid_t> live;
    for (const pid_t pid : children_of(::getpid())) {
      if (std::ranges::any_of(runs_, [&](const Run& r) { return r.launcher->pid() == pid; }))
        continue;
      if (running(pid)) {
        live.push_back(pid);
      } else {
        ::waitpid(pid, nullptr, WNOHANG);
      }
    }
    return live;
  }

  static std::string describe(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) text += std::to_string(pid) + ": " + command_line(pid) + "\n";
    return text;
  }
};

TEST_F(FaultTest, KilledOrCrashedLauncherTakesTheBackendAndItsChildAlong) {
  for (const int signal : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    Launched* launcher = nullptr;
    const std::vector<pid_t> pids = launch_with_grandchild(launcher);
    ASSERT_EQ(pids.size(), 2u);

    ::kill(launcher->pid(), signal);
    const auto status = launcher->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
    EXPECT_TRUE(all_gone_within(pids, 1s)) << "backend " << pids[0] << ", its child " << pids[1];
    for (const pid_t pid : pids) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    stop_all();
    ASSERT_TRUE(testing_support::wait_for_free_launcher_ports());
  }
}

// What piles up from cycle to cycle is processes, which the plain build's
// hundred cycles find as well as an instrumented build would. Each cycle is a
// new launcher on the same path, so under AddressSanitizer further cycles add
// only other timings of that path: ten of them, with the starts and stops of
// the other suites, keep it checked for memory errors.
#ifdef __SANITIZE_ADDRESS__
constexpr int kStartExitCycles = 10;
#else
constexpr int kStartExitCycles = 100;
#endif

TEST_F(FaultTest, HundredStartsAndExitRequestsLeaveNoProcessBehind) {
  for (int cycle = 0; cycle < kStartExitCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(testing_support::wait_for_free_launcher_ports());
    Launched* launcher = nullptr;
    const std::vector<pid_t> pids = launch_with_grandchild(launcher);
    ASSERT_EQ(pids.size(), 2u);

    ::kill(launcher->pid(), SIGTERM);
    const auto status = launcher->wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ASSERT_TRUE(all_gone_within(pids, 1s)) << "backend " << pids[0] << ", its child " << pids[1];
    // Whatever else the launcher started goes with it too, and nothing
    // piles up from one cycle to the next.
    ASSERT_TRUE(eventually([&] { return live_orphans().empty(); }, 2s)) << describe(live_orphans());
    stop_all();
  }
}

TEST_F(FaultTest, BackendThatEndsLeavesTheLauncherNoChildAndNoPipe) {
  Launched* launcher = nullptr;
  const std::vector<pid_t> pids =
      launch_with_grandchild(launcher, {{"WENDRA_TEST_EXIT", "0@2000"}});
  ASSERT_EQ(pids.size(), 2u);
  const pid_t self = launcher->pid();
  const pid_t group = testing_support::proc_stat(pids[0]).group;
  ASSERT_GT(group, 0);
  // Every pipe the launcher shares with what it started for the backend,
  // in the backend's group: the backend's standard streams and whatever
  // else it keeps for the backend's sake. (The window's helpers are
  // children of the launcher too, in groups of their own.)
  std::set<std::string> shared;
  const std::set<std::string> own = pipes_of(self);
  for (const pid_t child : children_of(self, group)) {
    for (const std::string& pipe : pipes_of(child)) {
      if (own.contains(pipe)) shared.insert(pipe);
    }
  }
  ASSERT_GE(shared.size(), 3u) << "the backend's standard streams are pipes of the launcher";

  ASSERT_TRUE(launcher->wait_for_line(kExitedNormally)) << launcher->out();
  EXPECT_TRUE(eventually([&] { return children_of(self, group).empty(); }, 2s))
      << "still children of the launcher, maybe zombies:\n"
      << describe(children_of(self, group));
  EXPECT_TRUE(all_gone_within({pids[1]}, 1s))
      << "the backend's child " << pids[1] << " outlived it";
  std::set<std::string> kept;
  EXPECT_TRUE(eventually(
      [&] {
        kept.clear();
        std::ranges::set_intersection(pipes_of(self), shared, std::inserter(kept, kept.end()));
        return kept.empty();
      },
      2s))
      << kept.size() << " pipes of the ended backend still open in the launcher";
  EXPECT_TRUE(running(self));
}

TEST_F(FaultTest, LauncherOutlivesTheReaderOfItsOutput) {
  // Gone before the launcher's first line, which it writes before anything
  // it links to has had a say about SIGPIPE; or gone while it relays.
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "reader gone at once" : "reader gone while relaying");
    Launched& launcher = launch({{"WENDRA_TEST_OUTPUT", "tick"}});
    if (at_once) {
      launcher.close_out();
    } else {
      ASSERT_TRUE(launcher.wait_for_line(kSetupComplete)) << launcher.out();
      launcher.close_out();
    }
    const pid_t backend = backend_pid(launcher);
    ASSERT_GT(backend, 0) << "the launcher " << (running(launcher.pid()) ? "runs" : "has ended")
                          << "\n"
                          << launcher.err();
    // The backend writes to both streams in turn, so standard error goes on
    // only while the launcher goes on relaying both.
    const auto relayed_errors = [&] { return std::ranges::count(launcher.err(), '\n'); };
    const auto before = relayed_errors();
    EXPECT_TRUE(launcher.read_until([&] { return relayed_errors() >= before + 200; }, 10s))
        << "relaying stopped after " << relayed_errors() - before << " lines";
    EXPECT_TRUE(running(launcher.pid()));
    EXPECT_TRUE(running(backend));

    ::kill(launcher.pid(), SIGTERM);
    const auto status = launcher.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(all_gone_within({backend}, 1s));
    stop_all();
  }
}

// The bound holds for the build we ship. Built with AddressSanitizer (as the
// test then is too), the launcher's allocator adds shadow memory and keeps
// freed blocks in quarantine, so the peak says little about the relay: the
// bound is only there to catch a relay that keeps a whole flood.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakMemoryBoundKiB = 200 << 10;
#else
constexpr long kPeakMemoryBoundKiB = 100 << 10;
#endif

TEST_F(FaultTest, FloodsAreRelayedExactlyWithBoundedMemory) {
  const struct {
    const char* name;
    bool one_line;
    std::uint64_t out_bytes, err_bytes;
  } cases[] = {
      // Pieces, on both streams at once; 200 MiB of one line on standard output.
      {"long line", true, 200ull << 20, (3ull << 20) + 5},
      {"short lines", false, 1ull << 30, 16ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.one_line ? "line" : "lines";
    Launched& launcher =
        launch({{"WENDRA_TEST_FLOOD", "stdout:" + kind + ":" + std::to_string(c.out_bytes) +
                                          ",stderr:" + kind + ":" + std::to_string(c.err_bytes)}});
    FloodChecker out(c.one_line, c.out_bytes, true), err(c.one_line, c.err_bytes, false);
    launcher.stream_to([&](std::string_view bytes) { out.feed(bytes); },
                       [&](std::string_view bytes) { err.feed(bytes); });
    const auto start = std::chrono::steady_clock::now();
    // The end is reported after both streams have ended.
    const bool ended = launcher.read_until(
        [&] { return !out.exit_line().empty() || out.failed() || err.failed(); }, 150s);
    launcher.read_until([&] { return err.complete() || err.failed(); }, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ended) << "no end after " << took.count() << " ms";
    EXPECT_EQ(out.verdict(), "") << "standard output";
    EXPECT_EQ(err.verdict(), "") << "standard error";
    EXPECT_EQ(out.exit_line(), kExitedNormally);

    // Measured here: the launcher peaks at 23 to 27 MiB with either flood,
    // or at 78 to 85 MiB when it is among the first programs of a fresh
    // desktop session, which the earlier tests of this program are. Relaying
    // holds a few pieces of 1 MiB at a time; a relay that kept the long line
    // or fell behind the short ones would take hundreds.
    const long peak = peak_memory_kib(launcher.pid());
    ASSERT_GT(peak, 0) << "no VmHWM for the running launcher";
    EXPECT_LT(peak, kPeakMemoryBoundKiB) << "peak resident memory " << peak << " KiB";
    std::cout << "[          ] " << c.name << ": relayed in " << took.count()
              << " ms, launcher peak " << peak << " KiB\n";
    stop_all();
  }
}

TEST_F(FaultTest, PortsTakenBetweenTheProbeAndTheBindFailTheWaitWithoutHanging) {
  // Both launchers find port 3001 free, then every port is taken before
  // either backend binds (they wait 5 s first). The second starts once the
  // first has probed: two probes at the same moment would see each other.
  // The ports are taken by binds without SO_REUSEADDR, which the backend's
  // bind (with it) cannot share; such a bind also fails while a connection
  // of an earlier test lingers in TIME_WAIT on the port (up to 60 s), so the
  // test waits until it can have every port first.
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(bind_port(port)); }, 65s))
        << "port " << port;
  }
  const std::string starting = "[KIVO] Starting backend server (sidecar) on port 3001...";
  Launched& quitting = launch({{"WENDRA_TEST_LISTEN", "5000"}});
  ASSERT_TRUE(quitting.wait_for_line(starting)) << quitting.out();
  const fs::path other_home = root_ / "home-2";
  fs::create_directories(other_home);
  Launched& staying = launch({{"WENDRA_TEST_LISTEN", "5000"},
                              {"WENDRA_TEST_LISTEN_ERROR", "stay"},
                              {"HOME", other_home.string()}});
  ASSERT_TRUE(staying.wait_for_line(starting)) << staying.out();
  std::vector<os::UniqueFd> taken;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    taken.push_back(bind_port(port));
    ASSERT_TRUE(taken.back()) << "port " << port;
  }

  const std::string failed =
      "[KIVO] ERROR: Backend server failed to start after 30 seconds on port 3001";
  for (Launched* launcher : {&quitting, &staying}) {
    SCOPED_TRACE(launcher == &quitting ? "backend exits" : "backend stays");
    ASSERT_TRUE(launcher->wait_for_line(kSetupComplete, 40s)) << launcher->out();
    EXPECT_TRUE(launcher->wait_for_line(failed, 1s, true)) << launcher->err();
    EXPECT_NE(launcher->err().find("EADDRINUSE"), std::string::npos) << launcher->err();
  }
  EXPECT_TRUE(quitting.wait_for_line("[KIVO] Server sidecar exited: { code: 1, signal: none }", 1s))
      << quitting.out();
  const pid_t backend = backend_pid(staying);
  EXPECT_TRUE(running(backend));

  for (Launched* launcher : {&quitting, &staying}) {
    ::kill(launcher->pid(), SIGTERM);
    const auto status = launcher->wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "the launcher hangs on its exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  EXPECT_TRUE(all_gone_within({backend}, 1s));
}

// A logout or Ctrl-C while the launcher waits for a backend that will never
// be ready: the wait gives way at once instead of running out its 15 s, and
// whatever was started is stopped.
TEST_F(FaultTest, ExitRequestDuringTheReadinessWaitEndsIt) {
  const std::pair<const char*, Settings> cases[] = {
      {"a backend that ended at once",
       {{"WENDRA_TEST_LISTEN", "never"}, {"WENDRA_TEST_EXIT", "1@0"}}},
      {"a backend that never listens", {{"WENDRA_TEST_LISTEN", "never"}}},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing_support::wait_for_free_launcher_ports());
    Launched& launcher = launch(settings);
    // Two seconds and more into the wait.
    ASSERT_TRUE(launcher.wait_for_line("[KIVO]   Health check attempt 5/30"))
        << launcher.out() << launcher.err();
    const pid_t backend = backend_pid(launcher);

    ::kill(launcher.pid(), SIGTERM);
    EXPECT_TRUE(launcher.wait_for_line("[KIVO] Setup stopped: the launcher is asked to exit", 1s))
        << launcher.out();
    const auto status = launcher.wait_exit();
    ASSERT_TRUE(status.has_value()) << launcher.out();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(launcher.out().find("Health check attempt 10/30"), std::string::npos)
        << launcher.out();
    EXPECT_EQ(launcher.out().find(kSetupComplete), std::string::npos) << launcher.out();
    EXPECT_EQ(launcher.out().find("Tray icon"), std::string::npos) << launcher.out();
    EXPECT_EQ(launcher.err().find("[KIVO] ERROR"), std::string::npos) << launcher.err();
    EXPECT_TRUE(all_gone_within({backend}, 1s)) << "backend " << backend;
    stop_all();
  }
}

TEST_F(FaultTest, LongInstallPathWithSpacesAndNonAsciiCharacters) {
  const std::string part = "Wendra Sérver Ünïcödé 日本語 ";
  std::string dir = root_.string();
  while (code_points(dir) + 1 + code_points(part) < 250) dir += "/" + part;
  dir += "/" + std::string(250 - code_points(dir) - 1, 'x');
  ASSERT_EQ(code_points(dir), 250u);
  install(dir);

  Launched& launcher = launch({{"WENDRA_TEST_OUTPUT", "lf"}});
  ASSERT_TRUE(launcher.wait_for_line(kReady)) << launcher.out() << launcher.err();
  EXPECT_TRUE(launcher.wait_for_line("[SERVER] listening", 5s)) << launcher.out();
  const json started = record(launcher);
  ASSERT_TRUE(started.is_object()) << started;
  EXPECT_EQ(started["program"], (install_ / "node").string());
  EXPECT_EQ(started["args"].get<std::vector<std::string>>(), std::vector{entry().string()});
  EXPECT_TRUE(launcher.wait_for_line("[KIVO] Server index: " + entry().string(), 1s))
      << launcher.out();
}

// A directory name in Latin-1 bytes, legal on Linux, which Node cannot take
// as an argument: the backend is reached through a link of UTF-8 name, and
// only the launcher's own lines show the name, lossily.
TEST_F(FaultTest, InstallDirectoryWhoseNameIsNotUtf8) {
  install(root_ / "caf\xE9 inst");
  Launched& launcher = launch();
  ASSERT_TRUE(launcher.wait_for_line(kReady)) << launcher.out() << launcher.err();
  EXPECT_TRUE(launcher.wait_for_line("[KIVO] Server index: " + (root_ / "caf\uFFFD inst").string() +
                                         "/resources/server-dist/index.js",
                                     1s))
      << launcher.out();

  const json started = record(launcher);
  ASSERT_TRUE(started.is_object()) << started;
  const auto args = started["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 3u) << started;
  EXPECT_EQ(args[0], "--preserve-symlinks");
  EXPECT_EQ(args[1], "--preserve-symlinks-main");
  const fs::path link = args[2];
  EXPECT_EQ(link.filename(), "index.js");
  EXPECT_TRUE(fs::equivalent(link, entry())) << link;
  EXPECT_EQ(launcher.err().find("[KIVO] ERROR"), std::string::npos) << launcher.err();
}

}  // namespace
