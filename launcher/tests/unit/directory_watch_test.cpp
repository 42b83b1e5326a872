// The watch over an installation's directories, on the real file system:
// a burst of replacements is told once it has settled, a replaced file is
// told even when it looks like the old one, and changes that undo
// themselves are not told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/directory_watch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kQuiet = 300ms;

// Whether `done` holds within `timeout`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DirectoryWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(resources_);
    write(program_, "version 1");
    write(module_, "module 1");
    write(resources_ / "index.js", "one");
  }

  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  // As a package manager replaces a file: the new one beside it, renamed
  // over it.
  static void replace(const fs::path& file, const std::string& text) {
    const fs::path unpacked = file.string() + ".dpkg-new";
    write(unpacked, text);
    fs::rename(unpacked, file);
  }

  std::expected<os::DirectoryWatch, std::string> watch() {
    return os::DirectoryWatch::start({dir_.path(), resources_, dir_.path() / "not-there"}, kQuiet,
                                     [this] { ++told_; });
  }

  testing_support::TempDir dir_;
  const fs::path program_ = dir_.path() / "program";
  const fs::path module_ = dir_.path() / "module.so";
  const fs::path resources_ = dir_.path() / "resources";
  std::atomic<int> told_{0};
};

TEST_F(DirectoryWatchTest, ABurstOfReplacementsIsToldOnceItHasSettled) {
  auto watching = watch();
  ASSERT_TRUE(watching) << watching.error();
  // Of the old sizes and dates, as a reproducible build of the next
  // version may be: only their identity tells them from the old files.
  for (const auto& [file, text] :
       {std::pair{program_, "version 2"}, std::pair{module_, "module 2"}}) {
    const auto date = fs::last_write_time(file);
    replace(file, text);
    fs::last_write_time(file, date);
  }
  ASSERT_TRUE(eventually([&] { return told_ == 1; }, 10s));

  // Nothing more comes of it; the next change is told again.
  EXPECT_FALSE(eventually([&] { return told_ > 1; }, std::chrono::milliseconds(3 * kQuiet)));
  write(resources_ / "added.js", "");
  EXPECT_TRUE(eventually([&] { return told_ == 2; }, 10s));
}

TEST_F(DirectoryWatchTest, AChangeThatUndoesItselfIsNotTold) {
  auto watching = watch();
  ASSERT_TRUE(watching) << watching.error();
  // An unpack that failed and was rolled back.
  write(program_.string() + ".dpkg-new", "version 2");
  fs::remove(program_.string() + ".dpkg-new");
  EXPECT_FALSE(eventually([&] { return told_ > 0; }, std::chrono::milliseconds(3 * kQuiet)));
}

TEST_F(DirectoryWatchTest, StopsWhenDropped) {
  {
    auto watching = watch();
    ASSERT_TRUE(watching) << watching.error();
    replace(program_, "version 2");
  }
  EXPECT_FALSE(eventually([&] { return told_ > 0; }, std::chrono::milliseconds(3 * kQuiet)));
}

}  // namespace
