/*
 * Checks that runtime versions are compared number by number and that malformed text does not
 * count as new enough.
 */
#include <gtest/gtest.h>

#include "shell/win32/webview_win32.h"

namespace {

TEST(RuntimeVersion, ComparesNumberByNumber) {
  using shell::win32::runtime_version_at_least;
  // 110.0.1587.39 falls short by its last number alone. Text after a space is ignored, but
  // "120..1.1" and "120.0.2210." are refused although 120 already exceeds 110.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"120.0.2210.91", "110.0.1587.40", true},
      {"110.0.1587.40", "110.0.1587.40", true},
      {"110.0.1587.39", "110.0.1587.40", false},
      {"109.0.1518.140", "110.0.1587.40", false},
      {"1000.0.0.0", "110.0.1587.40", true},  // not compared as text
      {"120.0.2210.91 beta", "110.0.1587.40", true},
      {"110.0.1587", "110.0.1587.40", false},
      {"", "110.0.1587.40", false},
      {"unknown", "110.0.1587.40", false},
      {"120..1.1", "110.0.1587.40", false},
      {"120.0.2210.", "110.0.1587.40", false},
  };
  for (const auto& [version, minimum, expected] : cases) {
    EXPECT_EQ(runtime_version_at_least(version, minimum), expected) << version;
  }
}

}  // namespace
