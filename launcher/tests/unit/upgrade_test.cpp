// What a launcher tells the program it starts from its installation, and
// what it makes of that program's answer to the version query, with real
// programs standing in for the new executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "composition/upgrade.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The refused texts each break one rule: a missing half, a zero or signed first number, a port
// past 65535, trailing characters or an inner space. The word "version" is refused too, because
// the version query puts it in WENDRA_SERVER_HANDOVER, as the script in the next test checks.
TEST(Succession, TravelsInTheVariableAndNothingElseIsTakenForIt) {
  const app::Succession succession{4242, 3007};
  const auto back = composition::parse_succession(composition::succession_text(succession));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->predecessor, 4242u);
  EXPECT_EQ(back->port, 3007);
  for (const char* text : {"", "4242", "4242:", ":3007", "0:3007", "4242:65536", "-1:3007",
                           "4242:3007x", "version", "4242 :3007"}) {
    EXPECT_FALSE(composition::parse_succession(text).has_value()) << text;
  }
}

TEST(InstalledVersion, IsWhatTheNewExecutableAnswersOrWhyItCannot) {
  testing_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The temporary stream closes at the end of its statement, so the script is complete before it
  // runs. A new file has no execute permission, hence the explicit one.
  const auto program = [&](const std::string& name, const std::string& script) {
    const fs::path file = dir.path() / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  };
  // The space and apostrophe in the name would break a start through an unquoted shell command.
  // The script answers only when the variable is exactly "version".
  const fs::path answers = program(
      "new version's", "[ \"$WENDRA_SERVER_HANDOVER\" = version ] && echo 'Wendra Server 0.1.1'");
  const auto got = composition::installed_version(answers);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "0.1.1");

  const fs::path missing = dir.path() / "missing";
  // A well-formed answer does not count when the exit code is not zero.
  const fs::path fails = program("fails", "echo 'Wendra Server 0.1.1'; exit 3");
  // $$ is the script's own process id, so it ends by signal, not by exit code.
  const fs::path killed = program("killed", "kill -9 $$");
  const fs::path other = program("other", "echo hello");
  const struct {
    fs::path program;
    std::string failure;
  } cases[] = {
      {missing,
       "cannot start \"" + missing.string() + "\": No such file or directory (os error 2)"},
      {fails, "\"" + fails.string() + "\" ended with code 3"},
      {killed, "\"" + killed.string() + "\" was ended by signal 9"},
      {other, "\"" + other.string() + "\" did not tell its version (it said \"hello\\n\")"},
  };
  for (const auto& c : cases) {
    const auto version = composition::installed_version(c.program);
    // The streamed *version is evaluated only if the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(version) << c.program << " gave " << *version;
    EXPECT_EQ(version.error(), c.failure);
  }
}

}  // namespace
