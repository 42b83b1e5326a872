#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "os/process.h"

namespace {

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

  auto killed = os::run_to_completion(sh("kill -9 $$"), 1 << 20);
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(RunToCompletion, EnvironmentAdditionsReplaceInheritedValuesInOrder) {
  ::setenv("WENDRA_TEST_INHERITED", "old", 1);
  os::Command command = sh("printf '%s|%s|%s' \"$WENDRA_TEST_INHERITED\" \"$A\" \"$PWD\"");
  command.env = {{"WENDRA_TEST_INHERITED", "new"}, {"A", "1"}, {"A", "2 with spaces"}};
  command.working_dir = "/tmp";
  auto out = os::run_to_completion(command, 1 << 20);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "new|2 with spaces|/tmp");
}

TEST(RunToCompletion, ArgumentsAreNeverSplitOrInterpreted) {
  os::Command command{.program = "/bin/echo", .args = {"a b", "$HOME", "`id`", "'\"", ""}};
  auto out = os::run_to_completion(command, 1 << 20);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "a b $HOME `id` '\" \n");
}

TEST(RunToCompletion, OutputBeyondTheLimitIsDrainedAndDropped) {
  // 4 MiB through a pipe: without draining, the child would block forever.
  auto out = os::run_to_completion(sh("head -c 4194304 /dev/zero"), 1000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->exit_code, 0);
}

TEST(RunToCompletion, MissingProgramOrDirectoryIsAnOsError) {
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
  auto out = os::run_to_completion(sh("sed -n 's/^SigIgn:\t//p' /proc/self/status"), 1000);
  ASSERT_TRUE(out.has_value());
  const unsigned long long ignored = std::stoull(out->stdout_bytes, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out->stdout_bytes;
}

}  // namespace
