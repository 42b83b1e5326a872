// Provisioning of the data area and the built-in plugins on a temporary
// tree. One suite for every OS: where the systems differ (their error texts,
// the names they allow, links, permission bits), support/os_files.h says how.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/logs.h"
#include "setup/provision.h"
#include "support/os_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::error_text;
using testing_support::Fault;
using testing_support::links_and_fifos;
using testing_support::listing_name;
using Lines = std::vector<std::string>;

// Missing parent directories are made first, so a test can name a deep path in an empty tree. An
// existing file is replaced, and the mode is set explicitly afterwards, so the process's umask
// does not show in a snapshot.
void write_file(const fs::path& path, const std::string& content,
                fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps "\n" as one byte on Windows too. The temporary stream is closed at the end
  // of this statement, before the permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// Returns the bytes unchanged. A file that cannot be opened reads as empty rather than as an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file as a listing shows it: its name, its permission bits where the
// system keeps them, and its content.
std::string file_line(const std::string& name, const std::string& content,
                      fs::perms mode = fs::perms(0644)) {
  return name + " " + testing_support::mode_field(mode) + content;
}

// Every entry below `dir`, sorted, as one line each: directories end in "/",
// links show their target, files are file lines. Links are never followed,
// so a loop cannot trap it.
Lines snapshot(const fs::path& dir) {
  Lines out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Names are relative to `dir`, so a source tree and its copy elsewhere give equal snapshots.
    // `dir` itself gets no line; a test that expects it below another directory adds that line by
    // hand.
    const std::string name = listing_name(entry.path().lexically_relative(dir));
    // The link test has to come first: is_directory() follows links, so a link to a directory
    // would otherwise be listed as a directory and a copy that replaced links by their content
    // would go unnoticed.
    if (entry.is_symlink()) {
      out.push_back(name + " -> " + listing_name(fs::read_symlink(entry.path())));
    } else if (entry.is_directory()) {
      out.push_back(name + "/");
    } else {
      out.push_back(file_line(name, read_file(entry.path()), entry.status().permissions()));
    }
  }
  // Directory iteration has no fixed order. Whole lines are sorted, not just names, which is the
  // order merged() produces, so the two can be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// Matches whole lines only: a file with the right name but another mode or content is not found.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Moves a snapshot below a directory: under("plugins/", {"lib/"}) gives {"plugins/lib/"}. The
// shared prefix leaves sorted lines sorted, and a link's target stays as it was because only the
// front of the line changes.
Lines under(const std::string& prefix, const Lines& lines) {
  Lines out;
  for (const auto& line : lines) out.push_back(prefix + line);
  return out;
}

// Sorts the result so that it can be compared with a snapshot. Duplicates are kept, so an entry
// expected twice makes the comparison fail.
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
  // Empty text gives no lines, and a last line counts with or without its newline. Tests that care
  // about the final newline compare the raw text instead.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A built-in plugin as they ship: sources, a nested directory, and runtime
// dependencies with a nested package and an executable.
void make_plugin(const fs::path& dir, const std::string& flavour) {
  // The flavour goes into these three files, so a plugin copied under the wrong name shows up in
  // the content. The dependencies below are the same for every flavour.
  write_file(dir / "plugin.json", "{\"name\":\"" + flavour + "\"}");
  write_file(dir / "index.js", "// built-in " + flavour);
  write_file(dir / "lib" / "util.js", "util of " + flavour);
  write_file(dir / "node_modules" / "left-pad" / "index.js", "pad");
  write_file(dir / "node_modules" / "left-pad" / "node_modules" / "inner" / "index.js", "inner");
  write_file(dir / "node_modules" / ".bin" / "left-pad", "#!/bin/sh\n", fs::perms(0755));
}

// What one provisioning run gave back and what it wrote. The two are checked separately because a
// plugin that fails is reported in `err` while `result` still holds success.
struct Prepared {
  std::expected<void, std::string> result;
  std::string out, err;
};

// Shared by both suites. GoogleTest builds a new fixture object for each test, so no test sees
// another's files.
class TempTree : public ::testing::Test {
 protected:
  // With an empty root, `root_ / "data"` would be a path relative to the current directory. A
  // fatal failure here keeps GoogleTest from running the test body.
  void SetUp() override { ASSERT_FALSE(root_.empty()) << "no temporary directory"; }

  // Runs the step under test with its output captured. `builtin_dir` may carry an error instead of
  // a path, which stands for a resource directory that could not be resolved.
  Prepared prepare(const fs::path& data_dir,
                   const std::expected<fs::path, std::string>& builtin_dir) const {
    Prepared run;
    const auto written = testing_support::capture_output([&] {
      run.result = setup::prepare_data_dirs(data_dir, builtin_dir, app::Logs().launcher);
    });
    run.out = written.out;
    run.err = written.err;
    return run;
  }

  // With a space in every path, so that no call may split a path at one.
  const testing_support::TempDir temp_{"provision test"};
  // Must stay below `temp_`: members are initialised in the order they are declared, and this one
  // reads the other.
  const fs::path root_ = temp_.path();
};

using Provision = TempTree;
using CopyTree = TempTree;

// Written in sorted order, because it is compared directly with a snapshot.
const Lines kEmptyDataDir = {"plugins/", "shared-workspace/"};

// Having no usable source of plugins is not an error: an unresolved directory, a missing one and a
// plain file all end in success, without a word in either stream.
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
    // Each case gets its own numbered tree, such as "0/deep/data". None of these directories
    // exists yet, so the step has to make the parents as well.
    const fs::path data = root_ / std::to_string(index++) / "deep" / "data";
    const Prepared run = prepare(data, c.builtin);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(data), kEmptyDataDir);
  }
}

// The names reach the log as UTF-8 however the file system keeps them; a
// file beside the plugins is no plugin.
TEST_F(Provision, FirstStartSeedsWholePluginsAndSecondStartChangesNothing) {
  const fs::path builtin = root_ / "resources" / "plugins";
  const fs::path data = root_ / "App Data" / "Wendra Server";
  // Built from a UTF-8 literal, so the name does not depend on the system's narrow encoding. The
  // expected log lines below spell the same characters as bytes.
  const fs::path unicode(u8"caf\u00e9 \u63d2\u4ef6");
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / unicode, "unicode");
  write_file(builtin / "README.txt", "not a plugin");

  const Prepared first = prepare(data, builtin);
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(lines_of(first.out),
            (Lines{"[KIVO] Seeded built-in plugin: alpha",
                   "[KIVO] Seeded built-in plugin: caf\xC3\xA9 \xE6\x8F\x92\xE4\xBB\xB6"}));
  EXPECT_EQ(first.err, "");
  Lines plugins = snapshot(builtin);
  // The README lies in the built-in directory but must not be copied, so its line is taken out of
  // what the data directory should hold.
  std::erase(plugins, file_line("README.txt", "not a plugin"));
  const Lines seeded = snapshot(data);
  EXPECT_EQ(seeded, merged(kEmptyDataDir, under("plugins/", plugins)));
  // Nested packages come along, and so do the permission bits where files
  // have them.
  const std::string modules = "plugins/caf\xC3\xA9 \xE6\x8F\x92\xE4\xBB\xB6/node_modules/";
  // The comparison above would also hold if source and copy both lacked a file, so these two lines
  // are spelled out in full.
  EXPECT_TRUE(
      contains(seeded, file_line(modules + "left-pad/node_modules/inner/index.js", "inner")));
  EXPECT_TRUE(
      contains(seeded, file_line(modules + ".bin/left-pad", "#!/bin/sh\n", fs::perms(0755))));

  // Both plugins are now installed and have their node_modules, so there is nothing to seed or
  // merge, and nothing to print.
  const Prepared second = prepare(data, builtin);
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(snapshot(data), seeded);
}

// An installed plugin is left alone except when it has no node_modules at all. A directory of that
// name, or a link to one, is respected silently; a file or a dangling link in its place is
// reported and stays.
TEST_F(Provision, ExistingPluginOnlyGainsMissingRuntimeDeps) {
  const std::string merge_failed = "[KIVO] Failed to merge runtime deps into plugin \"tool\": ";
  const struct {
    const char* what;
    bool builtin_has_deps;
    bool needs_links;
    std::function<void(const fs::path& installed)> arrange;
    Lines out, err;
    bool gains_deps;
  } cases[] = {
      {"no node_modules",
       true,
       false,
       [](const fs::path&) {},
       {"[KIVO] Merged runtime deps into existing plugin: tool"},
       {},
       true},
      {"own node_modules",
       true,
       false,
       [](const fs::path& p) { write_file(p / "node_modules" / "mine" / "index.js", "mine"); },
       {},
       {},
       false},
      {"node_modules is a file",
       true,
       false,
       [](const fs::path& p) { write_file(p / "node_modules", "in the way"); },
       {},
       {merge_failed + error_text(Fault::file_in_the_way)},
       false},
      {"node_modules is a dangling link",
       true,
       true,
       [](const fs::path& p) { fs::create_symlink("gone", p / "node_modules"); },
       {},
       {merge_failed + error_text(Fault::file_in_the_way)},
       false},
      {"node_modules links to a directory",
       true,
       true,
       [](const fs::path& p) {
         // The link's target is relative to the directory that holds the link, so it leads to the
         // shared-deps made here, inside the installed plugin.
         fs::create_directories(p / "shared-deps");
         fs::create_directory_symlink("shared-deps", p / "node_modules");
       },
       {},
       {},
       false},
      {"built-in has no node_modules", false, false, [](const fs::path&) {}, {}, {}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    if (c.needs_links && !links_and_fifos()) continue;
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    const fs::path builtin = base / "builtin", data = base / "data";
    make_plugin(builtin / "tool", "tool");
    if (!c.builtin_has_deps) fs::remove_all(builtin / "tool" / "node_modules");
    // The user's copy differs from the built-in one everywhere it overlaps.
    const fs::path installed = data / "plugins" / "tool";
    // Content and mode both differ from the built-in file, so overwriting either would show.
    // plugin.json is left out on purpose: the built-in plugin has one, and the comparison at the
    // end proves that it is not added.
    write_file(installed / "index.js", "// the user's own", fs::perms(0600));
    write_file(installed / "lib" / "util.js", "edited");
    c.arrange(installed);
    // Taken after the case is arranged, so it includes whatever node_modules the case put there.
    const Lines before = snapshot(data / "plugins");

    const Prepared run = prepare(data, builtin);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(lines_of(run.out), c.out);
    EXPECT_EQ(lines_of(run.err), c.err);
    // A snapshot has no line for its own root, so "tool/node_modules/" is added to the lines for
    // what lies below it.
    const Lines gained =
        c.gains_deps
            ? merged(Lines{"tool/node_modules/"},
                     under("tool/node_modules/", snapshot(builtin / "tool" / "node_modules")))
            : Lines{};
    EXPECT_EQ(snapshot(data / "plugins"), merged(before, gained));
  }
}

// Neither a link to a plugin beside it nor a link to one outside the built-in directory counts as
// a plugin, although both lead to complete ones.
TEST_F(Provision, OnlyRealDirectoriesAtTheTopAreSeeded) {
  if (!links_and_fifos()) GTEST_SKIP() << "symbolic links need privileges here";
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "real", "real");
  write_file(builtin / "README", "not a plugin");
  fs::create_directory_symlink("real", builtin / "alias");
  make_plugin(root_ / "elsewhere", "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", builtin / "outside");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  // The raw text is compared, so an additional line for "alias" or "outside" would fail here.
  EXPECT_EQ(run.out, "[KIVO] Seeded built-in plugin: real\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshot(data),
            merged(kEmptyDataDir,
                   merged({"plugins/real/"}, under("plugins/real/", snapshot(builtin / "real")))));
}

// One plugin that cannot be read must not stop the others, nor the step: the result is success and
// the failure is a line in `err`. The failure line uses the name's diagnostic form, the success
// line further down its plain one.
TEST_F(Provision, FailedSeedShowsTheNameInDiagnosticFormAndOthersGoOn) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  const testing_support::ShownName odd = testing_support::escaped_name();
  make_plugin(builtin / odd.name, "odd");
  const fs::path unreadable_file = builtin / odd.name / "node_modules" / "left-pad" / "index.js";
  // Held in an optional so that the file can be made readable again halfway through the test.
  std::optional<testing_support::Unreadable> unreadable;
  unreadable.emplace(unreadable_file);
  // Without a file that is really unreadable the seed would succeed, so the test stops here.
  ASSERT_TRUE(*unreadable);
  make_plugin(builtin / "ok", "ok");
  Lines seeded = {"[KIVO] Seeded built-in plugin: ok"};
  // Not every system allows such a name; where there is none, this part is left out and the rest
  // still runs.
  const auto not_text = testing_support::name_not_text();
  if (not_text) {
    make_plugin(builtin / not_text->name, "not text");
    seeded = merged(seeded, {"[KIVO] Seeded built-in plugin: " + not_text->shown});
  }

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(lines_of(run.out), seeded);
  EXPECT_EQ(run.err, "[KIVO] Failed to seed plugin " + odd.shown + ": " +
                         error_text(Fault::unreadable) + "\n");
  EXPECT_EQ(snapshot(data / "plugins" / "ok"), snapshot(builtin / "ok"));
  if (not_text) {
    EXPECT_EQ(snapshot(data / "plugins" / not_text->name), snapshot(builtin / not_text->name));
  }
  // Nothing of the failed plugin is left, not even its partial copy: the
  // next start seeds it whole.
  for (const auto& line : snapshot(data / "plugins")) {
    // The prefix covers both the directory's own line, "ok/", and the lines of everything in it.
    EXPECT_TRUE(line.starts_with("ok") ||
                (not_text && line.starts_with(listing_name(not_text->name))))
        << line;
  }
  unreadable.reset();
  // Gone from the source before the second run, so the last comparison expects a copy without it.
  fs::remove(unreadable_file);
  const Prepared again = prepare(data, builtin);
  // Only the plugin that failed is named: "ok" is installed with its node_modules, so the second
  // start has nothing to say about it.
  EXPECT_EQ(again.out, "[KIVO] Seeded built-in plugin: " + listing_name(odd.name) + "\n");
  EXPECT_EQ(snapshot(data / "plugins" / odd.name), snapshot(builtin / odd.name));
}

TEST_F(Provision, DanglingLinkInPluginsDirIsReportedNotReplaced) {
  if (!links_and_fifos()) GTEST_SKIP() << "symbolic links need privileges here";
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "tool", "tool");
  fs::create_directories(data / "plugins");
  // exists() follows links and would report this name as free. The test pins that the entry itself
  // blocks the seed, and that nothing is created at the place it points to.
  fs::create_symlink(root_ / "gone", data / "plugins" / "tool");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "[KIVO] Failed to seed plugin \"tool\": " + error_text(Fault::file_in_the_way) + "\n");
  EXPECT_EQ(snapshot(data / "plugins"), Lines{"tool -> " + listing_name(root_ / "gone")});
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// Links inside a plugin arrive as links with the same content: npm's
// node_modules/.bin links and linked packages keep leading where they led,
// loops are no trouble, and nothing outside the plugin is read or written.
TEST_F(Provision, LinksInPluginsAreKeptAsLinks) {
  if (!links_and_fifos()) GTEST_SKIP() << "symbolic links need privileges here";
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  write_file(builtin / "looper" / "index.js", "loops");
  // Leads back to its own directory, so a copy that followed links would descend through
  // loop/loop/loop without end.
  fs::create_symlink(".", builtin / "looper" / "loop");
  write_file(builtin / "looper" / "node_modules" / "tool" / "cli.js", "cli", fs::perms(0755));
  fs::create_directories(builtin / "looper" / "node_modules" / ".bin");
  // Relative to .bin, this resolves to node_modules/tool/cli.js in the source and in the copy
  // alike, provided the text of the link is kept.
  fs::create_symlink("../tool/cli.js", builtin / "looper" / "node_modules" / ".bin" / "tool");
  fs::create_directory_symlink("tool", builtin / "looper" / "node_modules" / "linked");
  fs::create_symlink(root_ / "nowhere", builtin / "looper" / "dangling");
  // An installed plugin gets its node_modules merged: links there too.
  make_plugin(builtin / "merger", "merger");
  fs::create_symlink("..", builtin / "merger" / "node_modules" / "up");
  // Installed without node_modules, so this plugin takes the merge path while "looper" is seeded
  // whole; one run covers links on both.
  write_file(data / "plugins" / "merger" / "index.js", "installed");
  const Lines builtin_before = snapshot(builtin);

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(lines_of(run.out), (Lines{"[KIVO] Merged runtime deps into existing plugin: merger",
                                      "[KIVO] Seeded built-in plugin: looper"}));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshot(builtin), builtin_before);
  EXPECT_EQ(snapshot(data / "plugins" / "looper"), snapshot(builtin / "looper"));
  EXPECT_EQ(snapshot(data / "plugins" / "merger" / "node_modules"),
            snapshot(builtin / "merger" / "node_modules"));
  EXPECT_EQ(fs::read_symlink(data / "plugins" / "looper" / "node_modules" / ".bin" / "tool"),
            "../tool/cli.js");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  // Only "builtin" and "data" may be in the root; a third entry would mean that something was
  // written beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

// Unlike a failing plugin, a data directory that cannot be made fails the whole step, and its
// error is returned instead of logged.
TEST_F(Provision, DataDirFailuresEndTheStepBeforeAnySeeding) {
  const fs::path builtin = root_ / "builtin";
  make_plugin(builtin / "tool", "tool");
  write_file(root_ / "a-file", "in the way");
  // Also makes "data" itself, so the third case gets past the data directory and fails at
  // shared-workspace.
  write_file(root_ / "data" / "shared-workspace", "in the way");
  const std::string parent_is_a_file = error_text(Fault::file_as_parent);
  const struct {
    fs::path data;
    std::string error;
  } cases[] = {
      {root_ / "a-file" / "data", "Failed to create app data dir: " + parent_is_a_file},
      {root_ / "a-file" / "deep" / "data", "Failed to create app data dir: " + parent_is_a_file},
      {root_ / "data",
       "Failed to create shared-workspace dir: " + error_text(Fault::file_in_the_way)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Prepared run = prepare(c.data, builtin);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(read_file(root_ / "a-file"), "in the way");
  // "plugins/" is missing as well, so a blocked shared-workspace ends the step before that
  // directory is made.
  EXPECT_EQ(snapshot(root_ / "data"), Lines{file_line("shared-workspace", "in the way")});
}

// A blocked plugins directory does not fail the step, whereas a blocked shared-workspace does.
// Each plugin then reports the error on its own, because its target would lie below a file.
TEST_F(Provision, UnusablePluginsDirOnlyFailsTheSeeds) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / "beta", "beta");
  write_file(data / "plugins", "keep me");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  const std::string parent_is_a_file = error_text(Fault::file_as_parent);
  EXPECT_EQ(lines_of(run.err),
            (Lines{"[KIVO] Failed to seed plugin \"alpha\": " + parent_is_a_file,
                   "[KIVO] Failed to seed plugin \"beta\": " + parent_is_a_file}));
  EXPECT_EQ(snapshot(data), (Lines{file_line("plugins", "keep me"), "shared-workspace/"}));
}

TEST_F(CopyTree, CopiesEveryFileWithItsModeAndLinksAsLinks) {
  const fs::path source = root_ / "source", target = root_ / "target";
  write_file(source / "run.sh", "new", fs::perms(0755));
  write_file(source / "sub" / "b.txt", "b");
  Lines expected = {file_line("run.sh", "new", fs::perms(0755)), "sub/",
                    file_line("sub/b.txt", "b")};
  if (links_and_fifos()) {
    fs::create_symlink("run.sh", source / "alias.sh");
    fs::create_directory_symlink("sub", source / "sub-link");
    // Merging sorts the links into place: "alias.sh" comes before "run.sh", and "sub-link" before
    // "sub/".
    expected = merged(expected, {"alias.sh -> run.sh", "sub-link -> sub"});
  }

  const auto copied = setup::copy_tree(source, target);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(snapshot(target), expected);
}

// Each case arranges a source and a target that cannot be copied and names the fault whose text
// the error must match.
TEST_F(CopyTree, FailuresAreTheSystemsText) {
  const struct {
    const char* what;
    bool needs_links_and_fifos;
    std::function<void(const fs::path& source, const fs::path& target)> arrange;
    Fault fault;
  } cases[] = {
      {"source missing", false, [](const fs::path&, const fs::path&) {}, Fault::missing},
      {"source is a file", false, [](const fs::path& s, const fs::path&) { write_file(s, "file"); },
       Fault::listing_a_file},
      {"target is a file", false,
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         write_file(t, "file");
       },
       Fault::file_in_the_way},
      {"target's parent is a file", false,
       [](const fs::path& s, const fs::path& t) {
         // The parent is "into", which becomes a file here, so no directory can be made below it.
         write_file(s / "a", "a");
         write_file(t.parent_path(), "file");
       },
       Fault::file_as_parent},
      // Never written over, nor through: a file or a link already there.
      {"a file where a file goes", false,
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         // Writing this file also makes the target directory, so the clash is over the name "a"
         // inside it and not over the target.
         write_file(t / "a", "theirs");
       },
       Fault::name_taken},
      {"a link where a file goes", true,
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         fs::create_directories(t);
         // The link points to "into/elsewhere", which does not exist. Writing through it would
         // create that file, which the check at the end of the loop looks for.
         fs::create_symlink(t.parent_path() / "elsewhere", t / "a");
       },
       Fault::name_taken},
      {"directory where a file goes", false,
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         fs::create_directories(t / "a");
       },
       Fault::name_taken},
      {"fifo", true,
       [](const fs::path& s, const fs::path&) {
         fs::create_directories(s);
         // In a lambda a failed ASSERT only leaves the lambda. The failure is still recorded, but
         // the loop goes on.
         ASSERT_TRUE(testing_support::make_fifo(s / "pipe"));
       },
       Fault::fifo},
  };
  int index = 0;
  for (const auto& c : cases) {
    if (c.needs_links_and_fifos && !links_and_fifos()) continue;
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    const fs::path source = base / "source", target = base / "into" / "target";
    // Only the case's base is made. Source, "into" and target are left to the case, which is how
    // the first one comes to have no source.
    fs::create_directories(base);
    c.arrange(source, target);
    const auto copied = setup::copy_tree(source, target);
    ASSERT_FALSE(copied);
    // A fault may have more than one accepted text, and the error has to equal one of them
    // exactly.
    const Lines accepted = testing_support::error_texts(c.fault);
    EXPECT_TRUE(contains(accepted, copied.error())) << copied.error();
    EXPECT_FALSE(fs::exists(base / "into" / "elsewhere"));
  }
}

}  // namespace
