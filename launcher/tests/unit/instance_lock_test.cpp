// The lock that keeps a second launcher off a user's data: held until it is
// dropped, readable by whoever finds it held, on the real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/instance_lock.h"
#include "os/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, IsHeldUntilDroppedAndNamesItsHolder) {
  testing_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Where users' names put it: spaces, an apostrophe, characters outside
  // ASCII.
  const fs::path data = dir.path() / fs::path(u8"Jürgen's data dir");
  fs::create_directories(data);
  const fs::path file = data / "launcher.lock";
  // What a crashed holder left behind is no lock at all.
  std::ofstream(file) << "12345\n";

  auto first = os::try_lock_instance(file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  const auto holder = os::lock_holder(file);
  ASSERT_TRUE(holder.has_value());
  EXPECT_TRUE(os::process_alive(*holder));

  // A second open of the file, even by the same process, is refused.
  auto second = os::try_lock_instance(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(os::lock_holder(file), holder) << "a refused try must not touch the holder's id";

  first->reset();
  auto third = os::try_lock_instance(file);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

// The lock is the file that is locked, not its name: renamed or removed
// while held (Windows refuses both), the next start still finds the data
// held, and by whom.
TEST(InstanceLock, AFileReplacedWhileHeldKeepsTheNextStartOut) {
  testing_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "launcher.lock";
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "renamed");
    auto held = os::try_lock_instance(file);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(held->has_value());
    std::error_code refused;
    if (remove) {
      fs::remove(file, refused);
    } else {
      fs::rename(file, dir.path() / "moved.lock", refused);
    }

    auto next = os::try_lock_instance(file);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->has_value());
    EXPECT_EQ(os::lock_holder(file), os::current_process_id());
    held->reset();
    next = os::try_lock_instance(file);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->has_value());
  }
}

TEST(InstanceLock, ADirectoryThatIsNotThereIsAnErrorNamingTheFile) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "missing" / "launcher.lock";
  const auto lock = os::try_lock_instance(file);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("launcher.lock\""), std::string::npos) << lock.error();
  EXPECT_EQ(os::lock_holder(file), std::nullopt);
}

TEST(InstanceLock, HolderIdIsReadOnlyWhenWrittenWhole) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"4242\n", 4242},       {"4242\ntrailing", 4242},
      {"", std::nullopt},     {"42", std::nullopt},  // cut short while being written
      {"0\n", std::nullopt},  {"-1\n", std::nullopt},
      {"x1\n", std::nullopt}, {"99999999999\n", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    EXPECT_EQ(os::detail::parse_lock_holder(text), pid) << '"' << text << '"';
  }
  EXPECT_EQ(os::detail::parse_lock_holder(os::detail::lock_holder_text(4000000000u)), 4000000000u);
}

}  // namespace
