/*
 * Runs `os::Log` against a redirected stdout, first with eight threads writing at once, then with
 * a pipe that has no read end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/log.h"
#include "os/unique_fd.h"
#include "support/captured_output.h"

namespace {

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  os::init_logging();
  testing_support::CapturedOutput captured(STDOUT_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Lines larger than the pipe's atomic-write size, so that only the
      // lock keeps them whole.
      const std::string body(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) os::Log().out(body);
    });
  }
  // Every writer must be done before the capture ends, or the counts below would come up short.
  for (auto& w : writers) w.join();
  const std::string text = captured.finish();

  std::map<char, int> counts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.size(), 10000u);
    // Each thread writes a single letter, so a second letter in a line means two writes mixed.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
    ++counts[line[0]];
  }
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [c, n] : counts) EXPECT_EQ(n, kLines) << c;
}

TEST(Log, ClosedReaderIsNotFatal) {
  os::init_logging();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real stdout open, so that it can be put back for the tests that follow.
  os::UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  ::close(fds[0]);             // nobody reads any more
  os::Log().out("lost line");  // would raise SIGPIPE without init_logging
  ::dup2(saved.get(), STDOUT_FILENO);
  // Getting here is the check: SIGPIPE's default action ends the process.
  SUCCEED();
}

}  // namespace
