// Directories made for the user alone, on a temporary tree, under the
// umasks users have.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "os/private_dirs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

class PrivateDirs : public testing::Test {
 protected:
  testing_support::TempDir temp_{"wendra-private-dirs"};
  const fs::path root_ = temp_.path();
};

// 022 is the common default, 000 leaves everything to the mode asked for,
// and 0377 would take the user's own write and search bits.
TEST_F(PrivateDirs, EveryDirectoryMadeIsTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{000}, mode_t{0377}}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
    const fs::path base = root_ / std::to_string(mask);
    const fs::path deepest = base / ".local/share/dev.wendra.server/plugins";
    {
      const ScopedUmask umask(mask);
      ASSERT_TRUE(os::make_private_dirs(deepest).has_value());
    }
    for (fs::path dir = deepest; dir != root_; dir = dir.parent_path()) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
  }
}

TEST_F(PrivateDirs, WhatExistsKeepsItsModeAndWhatIsMadeBelowItIsPrivate) {
  const fs::path share = root_ / ".local/share", shared = share / "team-workspace";
  fs::create_directories(shared);
  fs::permissions(share, fs::perms(0755));
  ::chmod(shared.c_str(), 02770);  // shared with a group on purpose
  const ScopedUmask umask(022);

  ASSERT_TRUE(os::make_private_dirs(share / "dev.wendra.server/shared-workspace").has_value());
  ASSERT_TRUE(os::make_private_dirs(shared).has_value());
  EXPECT_EQ(mode_of(share), 0755u);
  EXPECT_EQ(mode_of(shared), 02770u);
  EXPECT_EQ(mode_of(share / "dev.wendra.server"), 0700u);
  EXPECT_EQ(mode_of(share / "dev.wendra.server/shared-workspace"), 0700u);

  // Below a directory that hands its group on, the new one keeps that
  // group's bit, so the group's files stay the group's.
  ASSERT_TRUE(os::make_private_dirs(shared / "mine").has_value());
  EXPECT_EQ(mode_of(shared / "mine"), 02700u);
}

TEST_F(PrivateDirs, ALinkedDirectoryIsUsedAsItIsAndAFileInTheWayIsTheSystemsError) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0750));
  fs::create_directory_symlink(elsewhere, root_ / "share");
  ASSERT_TRUE(os::make_private_dirs(root_ / "share/app").has_value());
  EXPECT_EQ(mode_of(elsewhere), 0750u);
  EXPECT_EQ(mode_of(elsewhere / "app"), 0700u);

  std::ofstream(root_ / "file") << "in the way";
  const auto blocked = os::make_private_dirs(root_ / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), EEXIST);
  const auto below_file = os::make_private_dirs(root_ / "file/app");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(), ENOTDIR);
}

}  // namespace
