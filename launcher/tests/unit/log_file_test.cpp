#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/log_file.h"
#include "os/text.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/captured_output.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFirstLine = "[KIVO] a test's log, started 2026-12-18T00:00:00Z";

// Binary mode keeps the bytes as they are on disk, so whole contents can be compared on every
// platform. A file that cannot be opened reads as empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The size limit and flush period keep their defaults unless a test sets them.
os::LogFileSettings settings_for(const fs::path& dir) {
  os::LogFileSettings settings;
  settings.dir = dir;
  settings.name = "wendra-server";
  settings.first_line = std::string(kFirstLine);
  return settings;
}

// Generation 0 is the file being written; higher numbers are older.
fs::path file(const fs::path& dir, int generation) {
  return dir / os::log_file_name("wendra-server", generation);
}

TEST(LogFile, EachStartKeepsTheTwoFilesBeforeIt) {
  testing_support::TempDir dir;
  for (int run = 1; run <= 4; ++run) {
    // A new log for each run, destroyed at the end of the turn. Nothing calls finish() here, so
    // the held line must be on disk by the time the object is gone.
    os::LogFile log;
    log.copy("run " + std::to_string(run) + "\n");  // held until the start
    auto started = log.start(settings_for(dir.path()));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, file(dir.path(), 0));
    EXPECT_EQ(log.current(), file(dir.path(), 0));
  }
  // The first run's file is gone; the rest, newest first.
  EXPECT_EQ(read_all(file(dir.path(), 0)), std::string(kFirstLine) + "\nrun 4\n");
  EXPECT_EQ(read_all(file(dir.path(), 1)), std::string(kFirstLine) + "\nrun 3\n");
  EXPECT_EQ(read_all(file(dir.path(), 2)), std::string(kFirstLine) + "\nrun 2\n");
  EXPECT_FALSE(fs::exists(file(dir.path(), 3)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file(dir.path(), 0)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(LogFile, LinesReachTheFileWithinTheFlushPeriodAndAllOfThemAtTheFinish) {
  testing_support::TempDir dir;
  os::LogFile log;
  auto settings = settings_for(dir.path());
  settings.flush_every = 50ms;
  ASSERT_TRUE(log.start(settings));
  log.copy("first\n");
  // Written by the writer thread alone, nobody asking it to.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling ends as soon as the line shows; the ten seconds only bound a failing run.
  while (read_all(file(dir.path(), 0)).find("first\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(read_all(file(dir.path(), 0)).find("first\n"), std::string::npos);

  log.copy("second\nthird\n");
  log.finish();
  EXPECT_EQ(read_all(file(dir.path(), 0)), std::string(kFirstLine) + "\nfirst\nsecond\nthird\n");
  log.copy("after the finish\n");  // written as it comes
  EXPECT_TRUE(read_all(file(dir.path(), 0)).ends_with("third\nafter the finish\n"));
}

TEST(LogFile, AFloodIsRotatedAtTheLimitAndKeepsOnlyTheNewestThreeFiles) {
  testing_support::TempDir dir;
  os::LogFile log;
  ASSERT_TRUE(log.start(settings_for(dir.path())));
  // 35 MiB of numbered 80-byte lines, in the relay's kind of blocks.
  constexpr int kLines = 35 * (1 << 20) / 80;
  std::string block;
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(79, 'x');
    block += line + "\n";
    // Blocks go out at 820 lines, 65,600 bytes, the first multiple of 80 past 64 KiB. The last
    // line sends whatever is left.
    if (block.size() >= 64 * 1024 || i == kLines - 1) {
      log.copy(block);
      block.clear();
    }
  }
  log.finish();

  std::uintmax_t total = 0;
  // Files are read newest first and each from its end, so the count runs down from 458,751 across
  // all three without a gap.
  int expected = kLines;  // the number of the line after the file's last
  for (int generation = 0; generation <= 2; ++generation) {
    const fs::path path = file(dir.path(), generation);
    const auto size = fs::file_size(path);
    EXPECT_LE(size, os::kLogFileLimit) << path;
    total += size;
    const auto lines = lines_of(read_all(path));
    ASSERT_GT(lines.size(), 1u) << path;
    // The file the run began with was rotated out long ago.
    EXPECT_EQ(lines.front(), std::string(kFirstLine) + " (continued)") << path;
    // Whole lines only, none lost at a rotation.
    for (std::size_t i = lines.size() - 1; i >= 1; --i) {
      --expected;
      ASSERT_EQ(lines[i].size(), 79u) << path << " line " << i;
      ASSERT_TRUE(lines[i].starts_with("line " + std::to_string(expected) + " ")) << path;
    }
  }
  EXPECT_FALSE(fs::exists(file(dir.path(), 3)));
  EXPECT_LE(total, 3 * os::kLogFileLimit);
  // No file exceeds the limit, so a total above two limits means all three hold text and rotation
  // does not come much too early.
  EXPECT_GT(total, 2 * os::kLogFileLimit);
}

// Someone reads the log while it is written (on Windows without letting it
// be moved): the earlier run's file and every line of this run stay, in
// order, whether the files could be rotated or not, and the log goes on.
TEST(LogFile, AReaderThatHoldsTheFileOpenCostsNoLine) {
  testing_support::TempDir dir;
  { std::ofstream(file(dir.path(), 0), std::ios::binary) << "the earlier run\n"; }
  const testing_support::HeldForReading reader(file(dir.path(), 0));
  ASSERT_TRUE(reader);
  os::LogFileSettings settings = settings_for(dir.path());
  settings.limit = 64 * 1024;
  // Past one limit, not two: where the files can be moved, the earlier run
  // is still the oldest kept.
  constexpr int kLines = 3 * 64 * 1024 / 2 / 80;
  const auto written = testing_support::capture_output([&] {
    os::LogFile log;
    ASSERT_TRUE(log.start(settings));
    for (int i = 0; i < kLines; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(79, 'x');
      log.copy(line + "\n");
    }
    log.finish();
  });
  EXPECT_EQ(written.err, "");

  std::string all;
  for (int generation = 2; generation >= 0; --generation)
    all += read_all(file(dir.path(), generation));
  EXPECT_NE(all.find("the earlier run\n"), std::string::npos);
  EXPECT_NE(all.find(std::string(kFirstLine) + "\n"), std::string::npos);
  int next = 0;
  for (const std::string& line : lines_of(all)) {
    if (!line.starts_with("line ")) continue;
    ASSERT_EQ(std::stoi(line.substr(5)), next) << "a line lost or repeated";
    ++next;
  }
  EXPECT_EQ(next, kLines);
}

TEST(LogFile, ALineLongerThanAWholeFileGetsAFileOfItsOwn) {
  testing_support::TempDir dir;
  os::LogFile log;
  auto settings = settings_for(dir.path());
  // The first line takes 50 bytes with its line feed, so "short" brings the file to 56. The 501
  // bytes of the long line do not fit in 200 and start a new file, where they stand alone although
  // they exceed the limit. "after" then needs a third file.
  settings.limit = 200;
  ASSERT_TRUE(log.start(settings));
  const std::string long_line(500, 'y');
  log.copy("short\n" + long_line + "\nafter\n");
  log.finish();
  EXPECT_EQ(read_all(file(dir.path(), 0)), std::string(kFirstLine) + " (continued)\nafter\n");
  EXPECT_EQ(read_all(file(dir.path(), 1)),
            std::string(kFirstLine) + " (continued)\n" + long_line + "\n");
  EXPECT_EQ(read_all(file(dir.path(), 2)), std::string(kFirstLine) + "\nshort\n");
}

TEST(LogFile, ADirectoryThatCannotHoldTheFileIsReportedAndNothingIsKept) {
  testing_support::TempDir dir;
  // A file where the directory should be: refused even to root.
  std::ofstream(dir.path() / "logs") << "not a directory";
  os::LogFile log;
  log.copy("held\n");
  auto started = log.start(settings_for(dir.path() / "logs"));
  ASSERT_FALSE(started);
  // The message names a file in it, in the diagnostic form.
  std::string named = os::diagnostic_form(os::path_text(dir.path() / "logs"));
  named.pop_back();
  EXPECT_NE(started.error().find(named), std::string::npos) << started.error();
  EXPECT_FALSE(log.current());
  log.copy("later\n");
  log.finish();
  EXPECT_EQ(read_all(dir.path() / "logs"), "not a directory");
}

#ifndef _WIN32
TEST(LogFile, AWriteErrorGivesTheFileUpAndSaysSoOnce) {
  testing_support::TempDir dir;
  os::LogFile log;
  std::vector<std::pair<fs::path, std::string>> told;
  auto settings = settings_for(dir.path());
  settings.given_up = [&](const fs::path& path, const std::string& reason) {
    told.emplace_back(path, reason);
  };
  ASSERT_TRUE(log.start(std::move(settings)));
  // A full disk, as far as this process can tell: writes past 64 KiB fail
  // with EFBIG once the signal for it is ignored.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reported;
  {
    testing_support::CapturedOutput captured(STDERR_FILENO);
    log.copy(std::string(100 * 1024, 'z') + "\n");
    log.finish();
    reported = captured.finish();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, file(dir.path(), 0));
  EXPECT_NE(told[0].second.find("(os error 27)"), std::string::npos) << told[0].second;
  EXPECT_EQ(reported, "") << "the file's owner says it, not the file";
  EXPECT_FALSE(log.current());
  log.copy("nothing more\n");  // taken and dropped
  EXPECT_EQ(told.size(), 1u);
}
#endif

}  // namespace
