#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "os/paths.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// The XDG base directory rules: an absolute XDG_*_HOME is used as it is; a
// relative or empty one is ignored for the default below the home
// directory, which is HOME or, without one, the user's entry in the
// password database. Read at every call, so that a change is seen.
TEST(UserDirs, FollowTheXdgRulesAtEveryCall) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path database_home = user->pw_dir;
  const fs::path home = "/home/wendra user";
  ASSERT_NE(home, database_home);

  const struct {
    const char* variable;
    std::expected<fs::path, std::string> (*dir)();
    const char* below_home;
  } dirs[] = {
      {"XDG_DATA_HOME", os::user_data_dir, ".local/share"},
      {"XDG_STATE_HOME", os::user_state_dir, ".local/state"},
      {"XDG_CACHE_HOME", os::user_cache_dir, ".cache"},
      {"XDG_CONFIG_HOME", os::user_config_dir, ".config"},
  };
  const struct {
    const char* what;
    std::optional<std::string> home, value;
    fs::path base;  // where the default goes; empty when the value is used
  } cases[] = {
      {"an absolute value", home.string(), "/srv/xdg place", {}},
      {"an absolute value without HOME", std::nullopt, "/srv/xdg place", {}},
      {"a relative value", home.string(), "relative/place", home},
      {"an empty value", home.string(), "", home},
      {"no value", home.string(), std::nullopt, home},
      {"no value and no HOME", std::nullopt, std::nullopt, database_home},
      {"a relative value and no HOME", std::nullopt, "relative/place", database_home},
  };
  for (const auto& d : dirs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.variable) + ": " + c.what);
      const ScopedEnv home_env("HOME", c.home), value_env(d.variable, c.value);
      const auto dir = d.dir();
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(*dir, c.base.empty() ? fs::path(*c.value) : c.base / d.below_home);
    }
  }
}

}  // namespace
