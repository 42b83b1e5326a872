// The data area's lock on Windows is the file that is locked: while it is
// held, nobody can rename or delete it and leave a new, unlocked file under
// its name for the next start.
#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/instance_lock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(InstanceLockWin32, AHeldLockCanBeNeitherRenamedNorDeleted) {
  const testing_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "launcher.lock", aside = dir.path() / "aside.lock";
  auto held = os::try_lock_instance(file);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(held->has_value());

  EXPECT_FALSE(::MoveFileW(file.c_str(), aside.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(::DeleteFileW(file.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The next start still opens it, finds it held, and reads its holder.
  auto second = os::try_lock_instance(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(os::lock_holder(file).has_value());

  held->reset();
  EXPECT_TRUE(::MoveFileW(file.c_str(), aside.c_str()));
}

}  // namespace
