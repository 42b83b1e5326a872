#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "setup/provision.h"
#include "support/captured_output.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void write_file(const fs::path& path, const std::string& content,
                fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, sorted, as one line each: directories end in "/",
// links show their target, files their permission bits and content. Links
// are never followed, so a loop cannot trap it.
Lines snapshot(const fs::path& dir) {
  Lines out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      out.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      out.push_back(name + "/");
    } else {
      std::ostringstream line;
      line << name << " " << std::oct << static_cast<unsigned>(entry.status().permissions())
           << " " << read_file(entry.path());
      out.push_back(line.str());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Lines under(const std::string& prefix, const Lines& lines) {
  Lines out;
  for (const auto& line : lines) out.push_back(prefix + line);
  return out;
}

Lines merged(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// The lines of a captured stream, sorted: plugins are met in the file
// system's own order, which no test may rely on.
Lines lines_of(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A built-in plugin as they ship: sources, a nested directory, and runtime
// dependencies with a nested package and an executable.
void make_plugin(const fs::path& dir, const std::string& flavour) {
  write_file(dir / "plugin.json", "{\"name\":\"" + flavour + "\"}");
  write_file(dir / "index.js", "// built-in " + flavour);
  write_file(dir / "lib" / "util.js", "util of " + flavour);
  write_file(dir / "node_modules" / "left-pad" / "index.js", "pad");
  write_file(dir / "node_modules" / "left-pad" / "node_modules" / "inner" / "index.js", "inner");
  write_file(dir / "node_modules" / ".bin" / "left-pad", "#!/bin/sh\n", fs::perms(0755));
}

struct Prepared {
  std::expected<void, std::string> result;
  std::string out, err;
};

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "provision-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Prepared prepare(const fs::path& data_dir,
              const std::expected<fs::path, std::string>& builtin_dir) const {
    testing_support::CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
    auto result = setup::prepare_data_dirs(data_dir, builtin_dir);
    return {result, out.finish(), err.finish()};
  }

  fs::path root_;
};

using Provision = TempTree;
using CopyTree = TempTree;

const Lines kEmptyDataDir = {"plugins/", "shared-workspace/"};

TEST_F(Provision, WithoutBuiltinPluginsOnlyTheDataDirsAreMade) {
  write_file(root_ / "a-file", "not a directory");
  const struct {
    const char* what;
    std::expected<fs::path, std::string> builtin;
  } cases[] = {
      {"unresolved", std::unexpected("no resource directory")},
      {"missing", root_ / "missing"},
      {"a file", root_ / "a-file"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = root_ / std::to_string(index++) / "deep" / "data";
    const Prepared run = prepare(data, c.builtin);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(data), kEmptyDataDir);
  }
}

TEST_F(Provision, FirstStartSeedsWholePluginsAndSecondStartChangesNothing) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / "beta", "beta");

  const Prepared first = prepare(data, builtin);
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(lines_of(first.out), (Lines{"[KIVO] Seeded built-in plugin: alpha",
                                        "[KIVO] Seeded built-in plugin: beta"}));
  EXPECT_EQ(first.err, "");
  const Lines seeded = snapshot(data);
  EXPECT_EQ(seeded, merged(kEmptyDataDir, under("plugins/", snapshot(builtin))));
  EXPECT_TRUE(std::find(seeded.begin(), seeded.end(),
                        "plugins/beta/node_modules/.bin/left-pad 755 #!/bin/sh\n") != seeded.end());

  const Prepared second = prepare(data, builtin);
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(snapshot(data), seeded);
}

TEST_F(Provision, ExistingPluginOnlyGainsMissingRuntimeDeps) {
  const struct {
    const char* what;
    bool builtin_has_deps;
    std::function<void(const fs::path& installed)> arrange;
    Lines out, err;
    bool gains_deps;
  } cases[] = {
      {"no node_modules", true, [](const fs::path&) {},
       {"[KIVO] Merged runtime deps into existing plugin: tool"}, {}, true},
      {"own node_modules", true,
       [](const fs::path& p) { write_file(p / "node_modules" / "mine" / "index.js", "mine"); },
       {}, {}, false},
      {"node_modules is a file", true,
       [](const fs::path& p) { write_file(p / "node_modules", "in the way"); },
       {}, {"[KIVO] Failed to merge runtime deps into plugin \"tool\": File exists (os error 17)"},
       false},
      {"node_modules is a dangling link", true,
       [](const fs::path& p) { fs::create_symlink("gone", p / "node_modules"); },
       {}, {"[KIVO] Failed to merge runtime deps into plugin \"tool\": File exists (os error 17)"},
       false},
      {"node_modules links to a directory", true,
       [](const fs::path& p) {
         fs::create_directories(p / "shared-deps");
         fs::create_directory_symlink("shared-deps", p / "node_modules");
       },
       {}, {}, false},
      {"built-in has no node_modules", false, [](const fs::path&) {}, {}, {}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    const fs::path builtin = base / "builtin", data = base / "data";
    make_plugin(builtin / "tool", "tool");
    if (!c.builtin_has_deps) fs::remove_all(builtin / "tool" / "node_modules");
    // The user's copy differs from the built-in one everywhere it overlaps.
    const fs::path installed = data / "plugins" / "tool";
    write_file(installed / "index.js", "// the user's own", fs::perms(0600));
    write_file(installed / "lib" / "util.js", "edited");
    c.arrange(installed);
    const Lines before = snapshot(data / "plugins");

    const Prepared run = prepare(data, builtin);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(lines_of(run.out), c.out);
    EXPECT_EQ(lines_of(run.err), c.err);
    const Lines gained = c.gains_deps ? merged(Lines{"tool/node_modules/"},
                                               under("tool/node_modules/",
                                                     snapshot(builtin / "tool" / "node_modules")))
                                      : Lines{};
    EXPECT_EQ(snapshot(data / "plugins"), merged(before, gained));
  }
}

TEST_F(Provision, OnlyRealDirectoriesAtTheTopAreSeeded) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "real", "real");
  write_file(builtin / "README", "not a plugin");
  fs::create_directory_symlink("real", builtin / "alias");
  make_plugin(root_ / "elsewhere", "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", builtin / "outside");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "[KIVO] Seeded built-in plugin: real\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshot(data),
            merged(kEmptyDataDir, merged({"plugins/real/"},
                                         under("plugins/real/", snapshot(builtin / "real")))));
}

TEST_F(Provision, FailedSeedShowsTheNameInDiagnosticFormAndOthersGoOn) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  const std::string odd = "to\"ol\x01s";
  make_plugin(builtin / odd, "odd");
  fs::create_symlink("nowhere", builtin / odd / "broken");
  make_plugin(builtin / "ok", "ok");
  make_plugin(builtin / "caf\xff", "not utf-8");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(lines_of(run.out), (Lines{"[KIVO] Seeded built-in plugin: caf\xEF\xBF\xBD",
                                      "[KIVO] Seeded built-in plugin: ok"}));
  EXPECT_EQ(run.err,
            "[KIVO] Failed to seed plugin \"to\\\"ol\\u{1}s\": "
            "No such file or directory (os error 2)\n");
  EXPECT_EQ(snapshot(data / "plugins" / "ok"), snapshot(builtin / "ok"));
  EXPECT_EQ(snapshot(data / "plugins" / "caf\xff"), snapshot(builtin / "caf\xff"));
}

TEST_F(Provision, DanglingLinkInPluginsDirIsReportedNotReplaced) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "tool", "tool");
  fs::create_directories(data / "plugins");
  fs::create_symlink(root_ / "gone", data / "plugins" / "tool");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "[KIVO] Failed to seed plugin \"tool\": File exists (os error 17)\n");
  EXPECT_EQ(snapshot(data / "plugins"), Lines{"tool -> " + (root_ / "gone").string()});
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(Provision, LinkLoopsInPluginsFailCleanly) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  write_file(builtin / "looper" / "index.js", "loops");
  fs::create_symlink(".", builtin / "looper" / "loop");
  // An installed plugin gets its node_modules merged: a loop there too.
  make_plugin(builtin / "merger", "merger");
  fs::create_symlink("..", builtin / "merger" / "node_modules" / "up");
  write_file(data / "plugins" / "merger" / "index.js", "installed");
  const Lines builtin_before = snapshot(builtin);

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_of(run.err),
            (Lines{"[KIVO] Failed to merge runtime deps into plugin \"merger\": "
                   "Is a directory (os error 21)",
                   "[KIVO] Failed to seed plugin \"looper\": Is a directory (os error 21)"}));
  EXPECT_EQ(snapshot(builtin), builtin_before);
  // Whatever was copied before the failure stays, but only inside the two
  // plugins, and no link is ever recreated.
  for (const auto& line : snapshot(data)) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("plugins/") || line == "shared-workspace/");
    EXPECT_EQ(line.find(" -> "), std::string::npos);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(Provision, DataDirFailuresEndTheStepBeforeAnySeeding) {
  const fs::path builtin = root_ / "builtin";
  make_plugin(builtin / "tool", "tool");
  write_file(root_ / "a-file", "in the way");
  write_file(root_ / "data" / "shared-workspace", "in the way");
  const struct {
    fs::path data;
    const char* error;
  } cases[] = {
      {root_ / "a-file" / "data", "Failed to create app data dir: Not a directory (os error 20)"},
      {root_ / "data",
       "Failed to create shared-workspace dir: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Prepared run = prepare(c.data, builtin);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(snapshot(root_ / "data"), Lines{"shared-workspace 644 in the way"});
}

TEST_F(Provision, UnusablePluginsDirOnlyFailsTheSeeds) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / "beta", "beta");
  write_file(data / "plugins", "keep me");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_of(run.err),
            (Lines{"[KIVO] Failed to seed plugin \"alpha\": Not a directory (os error 20)",
                   "[KIVO] Failed to seed plugin \"beta\": Not a directory (os error 20)"}));
  EXPECT_EQ(snapshot(data), (Lines{"plugins 644 keep me", "shared-workspace/"}));
}

TEST_F(CopyTree, CopiesIntoAnExistingTreeReplacingOnlyTheFilesItCopies) {
  const fs::path source = root_ / "source", target = root_ / "target";
  write_file(source / "run.sh", "new", fs::perms(0755));
  write_file(source / "sub" / "b.txt", "b");
  fs::create_symlink("run.sh", source / "alias.sh");
  write_file(target / "run.sh", "old and longer", fs::perms(0600));
  write_file(target / "extra.txt", "extra");
  write_file(target / "sub" / "old.txt", "old");

  const auto copied = setup::copy_tree(source, target);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(snapshot(target), (Lines{"alias.sh 755 new", "extra.txt 644 extra", "run.sh 755 new",
                                     "sub/", "sub/b.txt 644 b", "sub/old.txt 644 old"}));
}

TEST_F(CopyTree, FailuresAreTheSystemsText) {
  const struct {
    const char* what;
    std::function<void(const fs::path& source, const fs::path& target)> arrange;
    const char* error;
  } cases[] = {
      {"source missing", [](const fs::path&, const fs::path&) {},
       "No such file or directory (os error 2)"},
      {"source is a file", [](const fs::path& s, const fs::path&) { write_file(s, "file"); },
       "Not a directory (os error 20)"},
      {"target is a file",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         write_file(t, "file");
       },
       "File exists (os error 17)"},
      {"target's parent is a file",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         write_file(t.parent_path(), "file");
       },
       "Not a directory (os error 20)"},
      {"dangling link",
       [](const fs::path& s, const fs::path&) {
         fs::create_directories(s);
         fs::create_symlink("nowhere", s / "broken");
       },
       "No such file or directory (os error 2)"},
      {"link to a directory",
       [](const fs::path& s, const fs::path&) {
         fs::create_directories(s / "dir");
         fs::create_directory_symlink("dir", s / "link");
       },
       "Is a directory (os error 21)"},
      {"directory where a file goes",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         fs::create_directories(t / "a");
       },
       "Is a directory (os error 21)"},
      {"fifo",
       [](const fs::path& s, const fs::path&) {
         fs::create_directories(s);
         ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0644), 0);
       },
       "Operation not supported (os error 95)"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    const fs::path source = base / "source", target = base / "into" / "target";
    fs::create_directories(base);
    c.arrange(source, target);
    const auto copied = setup::copy_tree(source, target);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.error);
  }
}

}  // namespace
