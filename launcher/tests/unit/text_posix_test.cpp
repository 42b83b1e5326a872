/*
 * Pins the exact wording of POSIX error texts and checks that path bytes come out as valid UTF-8.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "os/text.h"

namespace {

TEST(OsErrorText, IsTheSystemMessageWithTheCode) {
  EXPECT_EQ(os::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(PathText, NonUtf8BytesBecomeReplacementCharacters) {
  EXPECT_EQ(os::path_text("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  // In UTF-8, 0xE9 alone only begins a longer sequence, so it becomes one U+FFFD.
  EXPECT_EQ(os::path_text("/tmp/caf\xE9"), "/tmp/caf\xEF\xBF\xBD");
}

}  // namespace
