/*
 * Starts real child processes, mostly /bin/sh scripts, and checks what the two ways of running
 * them report. os::run_to_completion returns one result with the exit code or signal and the
 * captured bytes up to a limit. os::spawn returns a child handle and a source of events, which the
 * tests read with next_events and all_events; the last event carries the exit code or signal. What
 * events cannot show, such as process groups, zombies and open descriptors, is read from system
 * calls and /proc, so the tests need Linux.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "os/process.h"
#include "support/events.h"
#include "os/unique_fd.h"

namespace {

// The script travels as one argument after -c, so only the shell parses it.
os::Command sh(std::string script) {
  return os::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(RunToCompletion, ReportsCodeSignalAndBothStreams) {
  auto out = os::run_to_completion(sh("printf 'a\\nb'; printf err >&2; exit 7"), 1 << 20);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_FALSE(out->signal.has_value());
  EXPECT_EQ(out->stdout_bytes, "a\nb");
  EXPECT_EQ(out->stderr_bytes, "err");

  // $$ is the shell's own pid, so it kills itself. Exit code and signal exclude each other: a
  // child ended by a signal has no exit code at all.
  auto killed = os::run_to_completion(sh("kill -9 $$"), 1 << 20);
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(RunToCompletion, EnvironmentAdditionsReplaceInheritedValuesInOrder) {
  ::setenv("WENDRA_TEST_INHERITED", "old", 1);
  os::Command command = sh("printf '%s|%s|%s' \"$WENDRA_TEST_INHERITED\" \"$A\" \"$PWD\"");
  // A is given twice and the later value wins; the inherited variable is replaced by the new one.
  command.env = {{"WENDRA_TEST_INHERITED", "new"}, {"A", "1"}, {"A", "2 with spaces"}};
  command.working_dir = "/tmp";
  auto out = os::run_to_completion(command, 1 << 20);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "new|2 with spaces|/tmp");
}

TEST(RunToCompletion, ArgumentsAreNeverSplitOrInterpreted) {
  // No shell runs here. echo joins its arguments with single spaces, so the empty last argument
  // shows only as the space before the newline, and dropping it would lose that space.
  os::Command command{.program = "/bin/echo", .args = {"a b", "$HOME", "`id`", "'\"", ""}};
  auto out = os::run_to_completion(command, 1 << 20);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "a b $HOME `id` '\" \n");
}

TEST(RunToCompletion, OutputBeyondTheLimitIsDrainedAndDropped) {
  // 4 MiB through a pipe: without draining, the child would block forever.
  auto out = os::run_to_completion(sh("head -c 4194304 /dev/zero"), 1000);
  ASSERT_TRUE(out.has_value());
  // The first 1000 of 4194304 bytes are kept. The exit code of 0 shows that head could still write
  // all the rest.
  EXPECT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->exit_code, 0);
}

TEST(RunToCompletion, MissingProgramOrDirectoryIsAnOsError) {
  // A program that cannot be started is an error of the call itself, not an exit code such as the
  // shell's 127.
  auto missing = os::run_to_completion({.program = "/nonexistent/node"}, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  os::Command bad_dir = sh("true");
  bad_dir.working_dir = "/nonexistent-dir";
  EXPECT_FALSE(os::run_to_completion(bad_dir, 100).has_value());
}

TEST(RunToCompletion, ChildStartsWithDefaultSignalDispositions) {
  // The launcher ignores SIGPIPE; a child must not inherit that.
  std::signal(SIGPIPE, SIG_IGN);
  // Ignored signals stay ignored across exec, so the mask sed reads about itself is the one the
  // shell was started with.
  auto out = os::run_to_completion(sh("sed -n 's/^SigIgn:\t//p' /proc/self/status"), 1000);
  ASSERT_TRUE(out.has_value());
  const unsigned long long ignored = std::stoull(out->stdout_bytes, nullptr, 16);
  // Signal n has bit n - 1 in the hexadecimal mask: SIGPIPE is 13, so bit 12 (0x1000) must be
  // clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out->stdout_bytes;
}

}  // namespace

namespace {

using testing_support::all_events;
using testing_support::next_events;

// Running, as opposed to gone or ended and waiting to be reaped by whoever
// inherited it.
bool is_running(pid_t pid) {
  // A process that is gone has no stat file; the text then stays empty and counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold a ')', so the last one is taken. The state
  // letter stands two characters on: "42 (sleep) S 1" gives S, and Z is a zombie.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The brackets make line boundaries and kept line ends visible in one string.
std::string lines_of(const std::vector<os::ProcessEvent>& events, os::ProcessEvent::Kind kind) {
  std::string text;
  for (const auto& e : events) {
    if (e.kind == kind) text += "<" + e.data + ">";
  }
  return text;
}

TEST(Spawn, DeliversLinesPerStreamThenTheEndLast) {
  // Line ends are delivered as written, "\r\n" included, and the unfinished "tail" still arrives
  // as a line of its own.
  auto spawned = os::spawn(sh("printf 'one\\ntwo\\r\\n'; printf 'e1\\n' >&2; printf tail; exit 3"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto events = all_events(spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(lines_of(events, os::ProcessEvent::Kind::StdoutLine), "<one\n><two\r\n><tail>");
  EXPECT_EQ(lines_of(events, os::ProcessEvent::Kind::StderrLine), "<e1\n>");
  EXPECT_EQ(events.back().kind, os::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(events.back().termination.exit_code, 3);
  EXPECT_FALSE(events.back().termination.signal.has_value());
}

TEST(Spawn, MissingProgramIsTheOsError) {
  auto spawned = os::spawn({.program = "/nonexistent/node"});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, KillReachesTheWholeGroupAndLeavesNoZombie) {
  // The child starts a grandchild in its group and reports its pid.
  auto spawned = os::spawn(sh("sleep 600 & echo $!; wait"));
  ASSERT_TRUE(spawned.has_value());
  const auto first = next_events(spawned->events);
  ASSERT_FALSE(first.empty());
  const pid_t grandchild = std::stoi(first.front().data);
  const pid_t child = spawned->child.pid();
  // Asked before the kill, while both processes still exist and have a group.
  EXPECT_EQ(::getpgid(grandchild), ::getpgid(child)) << "the grandchild left the child's group";
  EXPECT_NE(::getpgid(child), ::getpgid(0)) << "the child is in the launcher's group";

  ASSERT_TRUE(spawned->child.kill().has_value());
  const auto rest = all_events(spawned->events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().termination.signal, SIGKILL);
  // Reaped by the runner: no zombie left, and the grandchild is gone too.
  EXPECT_EQ(::kill(child, 0), -1) << "the child was not reaped";
  // The grandchild is not this process's child and cannot be waited for, so it is polled for about
  // one second (200 times 5 ms).
  for (int i = 0; i < 200 && is_running(grandchild); ++i) ::usleep(5000);
  EXPECT_FALSE(is_running(grandchild)) << "grandchild survived";
  EXPECT_TRUE(spawned->child.kill().has_value()) << "killing an ended child is success";
}

TEST(Spawn, ChildGoesOnWritingAfterItsReceiverIsDropped) {
  // Far more than any pipe holds, on both streams; the file appears only if
  // the child neither blocked on a full pipe nor died writing to a closed one.
  const std::string done = testing::TempDir() + "wendra_spawn_drained";
  // A file left by an earlier run would let the test pass at once.
  std::remove(done.c_str());
  {
    auto spawned = os::spawn(
        sh("head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; : > '" + done + "'"));
    ASSERT_TRUE(spawned.has_value());
  }
  bool written = false;
  // Up to 1000 waits of 10 ms, so about ten seconds before the child counts as stuck.
  for (int i = 0; i < 1000 && !written; ++i) {
    written = std::ifstream(done).good();
    if (!written) ::usleep(10000);
  }
  EXPECT_TRUE(written) << "the child did not get to the end of its output";
  std::remove(done.c_str());
}

TEST(Spawn, NoDescriptorOfTheLauncherLeaksIntoTheChild) {
  const os::UniqueFd inheritable(::dup(STDOUT_FILENO));  // opened without close-on-exec
  ASSERT_TRUE(inheritable);
  // Every descriptor the test process holds beyond the standard three,
  // looked for in the child by the shell's own test (a listing or a
  // pipeline would open descriptors of its own).
  std::string open_here;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string fd = entry.path().filename().string();
    if (fd != "0" && fd != "1" && fd != "2") open_here += fd + " ";
  }
  // Guards the test itself: with an empty list the child would print just "end" whatever it had
  // inherited.
  ASSERT_NE(open_here.find(std::to_string(inheritable.get()) + " "), std::string::npos);
  // The descriptors are printed without a newline, so a leaked 5 would turn the one line into "5
  // end".
  auto spawned = os::spawn(sh("for fd in " + open_here +
                              "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; echo end"));
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(lines_of(all_events(spawned->events), os::ProcessEvent::Kind::StdoutLine), "<end\n>");
}

}  // namespace
