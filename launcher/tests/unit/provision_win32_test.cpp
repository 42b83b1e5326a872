/*
 * Checks, on the real file system, how setup::prepare_data_dirs seeds plugins and how
 * setup::copy_tree copies one tree into another. A test arranges files below the fixture's fresh
 * temporary directory, calls the code under test, and compares what is on disk as sorted text
 * lines. Calls to prepare_data_dirs go through prepare, which redirects both standard handles
 * meanwhile, so the result and the two output texts can be checked together. Expected failures are
 * built from Windows error codes with error_text instead of spelled-out messages.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/text.h"
#include "os/win32.h"
#include "setup/provision.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Captures what the process writes to one of its standard handles while the
// object lives. A reader thread drains the pipe so that large writes never
// block.
class CapturedHandle {
 public:
  explicit CapturedHandle(DWORD which) : which_(which) {
    HANDLE read = nullptr, write = nullptr;
    // Without a pipe the standard handle stays as it was and no thread starts, so finish() finds
    // nothing to join and returns an empty text.
    if (!::CreatePipe(&read, &write, nullptr, 0)) return;
    read_.reset(read);
    write_.reset(write);
    // Kept so that finish() can put back the same handle. The replacement reaches only code that
    // asks GetStdHandle from now on; a handle value fetched earlier still leads to the old
    // destination.
    saved_ = ::GetStdHandle(which_);
    ::SetStdHandle(which_, write);
    // The thread works on this object's members through `this`, so the object has to stay where it
    // is until the thread is joined.
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      // ReadFile fails once the last write handle is closed and the pipe is empty, which is what
      // ends the loop.
      while (::ReadFile(read_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text_.append(buffer, n);
      }
    });
  }
  // Declaring the copy operations deleted also keeps the compiler from supplying moves, which
  // would leave the reader thread with a stale `this`.
  CapturedHandle(const CapturedHandle&) = delete;
  CapturedHandle& operator=(const CapturedHandle&) = delete;
  // Needed when a test leaves early: destroying a std::thread that is still joinable ends the
  // process.
  ~CapturedHandle() { finish(); }

  // Restores the handle and returns everything written meanwhile.
  const std::string& finish() {
    // Joinable only until the first call, so the destructor's later call does nothing. The handle
    // is restored before the pipe's write end is closed, so the process is not left with a closed
    // standard handle.
    if (reader_.joinable()) {
      ::SetStdHandle(which_, saved_);
      write_.reset();  // the reader sees the end
      reader_.join();
    }
    // The reader has been joined by now, so text_ is complete and needs no lock. The reference
    // lasts only as long as this object.
    return text_;
  }

 private:
  DWORD which_;
  os::UniqueHandle read_, write_;
  HANDLE saved_ = nullptr;
  std::thread reader_;
  std::string text_;
};

// Makes missing parent directories, so a test can name a nested file straight away. Binary mode
// keeps line ends as given, and the temporary stream is closed at the end of its statement, before
// the next step looks at the file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, sorted, as one UTF-8 line each: directories end in
// "/", files show their content.
Lines snapshot(const fs::path& dir) {
  Lines out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The generic form uses "/" on Windows too, so expected lines can be written that way: a file
    // `sub\b.txt` holding "b" becomes "sub/b.txt b".
    const std::string name = os::from_wide(entry.path().lexically_relative(dir).generic_wstring());
    out.push_back(entry.is_directory() ? name + "/" : name + " " + read_file(entry.path()));
  }
  // Directory iteration has no promised order; sorting lets two snapshots be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// Moves a snapshot below another directory: "alpha/" under "plugins/" becomes "plugins/alpha/". A
// shared prefix leaves the sorted order intact.
Lines under(const std::string& prefix, const Lines& lines) {
  Lines out;
  for (const auto& line : lines) out.push_back(prefix + line);
  return out;
}

// Duplicates are kept, so an entry expected from both lists shows up as a mismatch instead of
// vanishing.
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
  // A final "\n" adds no empty line, so an empty text gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A built-in plugin as they ship: sources, a nested directory, and runtime
// dependencies with a nested package and a command shim.
void make_plugin(const fs::path& dir, const std::string& flavour) {
  // The flavour goes into the plugin's own files, so a mix-up between two plugins changes a
  // snapshot; the dependencies are alike in every plugin.
  write_file(dir / "plugin.json", "{\"name\":\"" + flavour + "\"}");
  write_file(dir / "index.js", "// built-in " + flavour);
  write_file(dir / "lib" / "util.js", "util of " + flavour);
  write_file(dir / "node_modules" / "left-pad" / "index.js", "pad");
  write_file(dir / "node_modules" / "left-pad" / "node_modules" / "inner" / "index.js", "inner");
  write_file(dir / "node_modules" / ".bin" / "left-pad.cmd", "@node left-pad %*\r\n");
}

// A file opened without sharing, as an editor or a virus scanner may hold
// one: nobody else can read it while the object lives.
class HeldOpen {
 public:
  // A share mode of 0 makes other attempts to open the file for reading fail with
  // ERROR_SHARING_VIOLATION until the handle is closed.
  explicit HeldOpen(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  os::UniqueHandle handle_;
};

std::string error_text(DWORD code) { return os::os_error_text(static_cast<int>(code)); }

struct Prepared {
  std::expected<void, std::string> result;
  std::string out, err;
};

class TempTree : public ::testing::Test {
 protected:
  // With a space in every path, so that no call may split a path at one.
  void SetUp() override {
    static int count = 0;
    // The process id keeps simultaneous runs apart and the counter keeps the tests of one run
    // apart. Ids are reused, so a leftover directory of the same name is removed first.
    root_ = fs::temp_directory_path() / (L"provision test " + std::to_wstring(::GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(count++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The overload taking an error code does not throw on a file system error, so a directory that
    // cannot be removed does not fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Prepared prepare(const fs::path& data_dir,
                   const std::expected<fs::path, std::string>& builtin_dir) const {
    // Both redirections must stand before the call. The braces in the return statement are
    // evaluated left to right, and each text is copied into the result before the captures are
    // destroyed.
    CapturedHandle out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);
    auto result = setup::prepare_data_dirs(data_dir, builtin_dir);
    return {result, out.finish(), err.finish()};
  }

  fs::path root_;
};

using Provision = TempTree;
using CopyTree = TempTree;

// In sorted order, as snapshot returns it.
const Lines kEmptyDataDir = {"plugins/", "shared-workspace/"};

// Having no usable source of built-in plugins is no error: the result is a success, both streams
// stay empty and the two directories are still made.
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
    // A directory of its own for each case, such as "0/deep/data", with none of its levels
    // present, so missing parents have to be made as well.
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
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / L"caf\u00e9 \u63d2\u4ef6", "unicode");
  write_file(builtin / "README.txt", "not a plugin");

  const Prepared first = prepare(data, builtin);
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(lines_of(first.out),
            (Lines{"[KIVO] Seeded built-in plugin: alpha",
                   "[KIVO] Seeded built-in plugin: caf\xC3\xA9 \xE6\x8F\x92\xE4\xBB\xB6"}));
  EXPECT_EQ(first.err, "");
  Lines plugins = snapshot(builtin);
  // The line to drop is the name, a space and the file's content. It must be present, since erase
  // may not be given the end iterator; the write above sees to that.
  plugins.erase(std::find(plugins.begin(), plugins.end(), "README.txt not a plugin"));
  const Lines seeded = snapshot(data);
  EXPECT_EQ(seeded, merged(kEmptyDataDir, under("plugins/", plugins)));
  // Spelled out by hand because the comparison above uses snapshot on both sides and would miss an
  // entry that snapshot itself left out.
  EXPECT_TRUE(std::find(seeded.begin(), seeded.end(),
                        "plugins/caf\xC3\xA9 \xE6\x8F\x92\xE4\xBB\xB6/node_modules/left-pad/"
                        "node_modules/inner/index.js inner") != seeded.end());

  // Every plugin now exists with its node_modules, so there is neither anything to seed nor
  // anything to merge.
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
    const char* own_file;  // written below the user's plugin, if any
    Lines out, err;
    bool gains_deps;
  } cases[] = {
      {"no node_modules", true, nullptr,
       {"[KIVO] Merged runtime deps into existing plugin: tool"}, {}, true},
      {"own node_modules", true, "node_modules/mine/index.js", {}, {}, false},
      {"node_modules is a file", true, "node_modules",
       {},
       {"[KIVO] Failed to merge runtime deps into plugin \"tool\": " +
        error_text(ERROR_ALREADY_EXISTS)},
       false},
      {"built-in has no node_modules", false, nullptr, {}, {}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    const fs::path builtin = base / "builtin", data = base / "data";
    make_plugin(builtin / "tool", "tool");
    // make_plugin always adds dependencies, so the case without them takes them away again.
    if (!c.builtin_has_deps) fs::remove_all(builtin / "tool" / "node_modules");
    // The user's copy differs from the built-in one everywhere it overlaps.
    const fs::path installed = data / "plugins" / "tool";
    // The user's copy also lacks plugin.json, so a run that filled in more than node_modules would
    // show in the snapshot, as would an overwritten file.
    write_file(installed / "index.js", "// the user's own");
    write_file(installed / "lib" / "util.js", "edited");
    if (c.own_file != nullptr) write_file(installed / c.own_file, "mine");
    const Lines before = snapshot(data / "plugins");

    const Prepared run = prepare(data, builtin);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(lines_of(run.out), c.out);
    EXPECT_EQ(lines_of(run.err), c.err);
    // A snapshot lists only what lies below its directory, so the line for node_modules itself is
    // added by hand.
    const Lines gained = c.gains_deps ? merged(Lines{"tool/node_modules/"},
                                               under("tool/node_modules/",
                                                     snapshot(builtin / "tool" / "node_modules")))
                                      : Lines{};
    EXPECT_EQ(snapshot(data / "plugins"), merged(before, gained));
  }
}

TEST_F(Provision, FailedSeedShowsTheNameInDiagnosticFormAndOthersGoOn) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / L"busy \u00e9", "busy");
  make_plugin(builtin / "ok", "ok");
  // Held until the test body ends, which is before TearDown removes the tree.
  const HeldOpen held(builtin / L"busy \u00e9" / "node_modules" / "left-pad" / "index.js");
  // If the file were not held, the seed would succeed and the test would show nothing.
  ASSERT_TRUE(held);

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "[KIVO] Seeded built-in plugin: ok\n");
  EXPECT_EQ(run.err, "[KIVO] Failed to seed plugin \"busy \xC3\xA9\": " +
                         error_text(ERROR_SHARING_VIOLATION) + "\n");
  EXPECT_EQ(snapshot(data / "plugins" / "ok"), snapshot(builtin / "ok"));
}

// Windows names the same fault its own way: a file where a directory must go
// "already exists", also when it is one of the parents.
TEST_F(Provision, DataDirFailuresEndTheStepBeforeAnySeeding) {
  const fs::path builtin = root_ / "builtin";
  make_plugin(builtin / "tool", "tool");
  write_file(root_ / "a-file", "in the way");
  // Makes "data" itself a good directory, so the last case passes the first step and fails at the
  // second.
  write_file(root_ / "data" / "shared-workspace", "in the way");
  const std::string exists = error_text(ERROR_ALREADY_EXISTS);
  const struct {
    fs::path data;
    std::string error;
  } cases[] = {
      {root_ / "a-file" / "data", "Failed to create app data dir: " + exists},
      {root_ / "a-file" / "deep" / "data", "Failed to create app data dir: " + exists},
      {root_ / "data", "Failed to create shared-workspace dir: " + exists},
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
  // There is no "plugins/" line: the step ended before that directory was made.
  EXPECT_EQ(snapshot(root_ / "data"), Lines{"shared-workspace in the way"});
}

// Unlike a blocked shared-workspace, a file in the place of the plugins directory leaves the
// result a success and costs each plugin one error line.
TEST_F(Provision, UnusablePluginsDirOnlyFailsTheSeeds) {
  const fs::path builtin = root_ / "builtin", data = root_ / "data";
  make_plugin(builtin / "alpha", "alpha");
  make_plugin(builtin / "beta", "beta");
  write_file(data / "plugins", "keep me");

  const Prepared run = prepare(data, builtin);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.out, "");
  const std::string exists = error_text(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(lines_of(run.err), (Lines{"[KIVO] Failed to seed plugin \"alpha\": " + exists,
                                      "[KIVO] Failed to seed plugin \"beta\": " + exists}));
  EXPECT_EQ(snapshot(data), (Lines{"plugins keep me", "shared-workspace/"}));
}

TEST_F(CopyTree, CopiesIntoAnExistingTreeReplacingOnlyTheFilesItCopies) {
  const fs::path source = root_ / "source", target = root_ / "target";
  write_file(source / "run.cmd", "new");
  write_file(source / "sub" / "b.txt", "b");
  // Longer than the new content, so an overwrite that did not truncate would leave a visible tail.
  write_file(target / "run.cmd", "old and longer");
  write_file(target / "extra.txt", "extra");
  write_file(target / "sub" / "old.txt", "old");

  const auto copied = setup::copy_tree(source, target);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(snapshot(target), (Lines{"extra.txt extra", "run.cmd new", "sub/", "sub/b.txt b",
                                     "sub/old.txt old"}));
}

TEST_F(CopyTree, FailuresAreTheSystemsText) {
  const struct {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each case can carry its
    // own arrangement in the table.
    void (*arrange)(const fs::path& source, const fs::path& target);
    // The codes accepted: Windows answers a listing of a file with
    // ERROR_DIRECTORY, Wine with ERROR_INVALID_NAME.
    std::vector<DWORD> errors;
  } cases[] = {
      {"source missing", [](const fs::path&, const fs::path&) {}, {ERROR_PATH_NOT_FOUND}},
      {"source is a file", [](const fs::path& s, const fs::path&) { write_file(s, "file"); },
       {ERROR_DIRECTORY, ERROR_INVALID_NAME}},
      {"target is a file",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         write_file(t, "file");
       },
       {ERROR_ALREADY_EXISTS}},
      {"target's parent is a file",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         write_file(t.parent_path(), "file");
       },
       {ERROR_ALREADY_EXISTS}},
      {"directory where a file goes",
       [](const fs::path& s, const fs::path& t) {
         write_file(s / "a", "a");
         fs::create_directories(t / "a");
       },
       {ERROR_ACCESS_DENIED}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(index++);
    // The "into" level is not created here, so a case can put a file in its place; the source is
    // likewise left to the case.
    const fs::path source = base / "source", target = base / "into" / "target";
    fs::create_directories(base);
    c.arrange(source, target);
    const auto copied = setup::copy_tree(source, target);
    ASSERT_FALSE(copied);
    Lines accepted;
    for (const DWORD error : c.errors) accepted.push_back(error_text(error));
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), copied.error()), accepted.end())
        << copied.error();
  }
}

}  // namespace
