/*
 * Checks the desktop autostart entry from the escaping of its Exec value up to registration on
 * disk, with GLib as the independent reader. The table tests hand entry text straight to the setup
 * functions; the fixture's tests point XDG_CONFIG_HOME into a temporary directory and compare the
 * files and the captured standard output. Written entries are read back through GLib's key-file
 * and shell parsers and GDesktopAppInfo, and the ExecValue cases also launch a script that records
 * how it was started. The environment and standard output belong to the whole process, so both are
 * changed just for a scope.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/logs.h"
#include "os/paths.h"
#include "setup/autostart.h"
#include "setup/desktop_entry.h"
#include "support/captured_output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// All that a successful registration prints. The failure cases expect empty output, so comparing
// with this string also tells success from failure.
constexpr std::string_view kRegistered = "[KIVO] Autostart registered\n";

// Gives the bytes unchanged, and an empty string when the file cannot be opened, so a missing file
// shows up as a mismatch in the caller's comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, so the file is flushed and closed when
// the statement ends; a script still open for writing could not be launched reliably.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything below `directory`, relative to it.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    // Directories are listed as well as files, so a leftover empty directory also changes the
    // result.
    names.push_back(entry.path().lexically_relative(directory).native());
  }
  // Directory iteration has no defined order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The value of `key` in the [Desktop Entry] group with the key file's escapes undone, so a stored
// `\\` comes back as one backslash. A file that does not parse and a key that is absent both give
// nullopt.
std::optional<std::string> key_file_string(const fs::path& entry, const char* key) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      value = text;
      // GLib returns a copy that the caller owns, and freeing the key file does not free it.
      g_free(text);
    }
  }
  g_key_file_free(file);
  return value;
}

// Splits and unquotes like a shell but expands nothing: "$HOME" stays those five characters. A
// command that does not parse, an empty one included, gives no words.
std::vector<std::string> shell_words(const char* command) {
  std::vector<std::string> words;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(command, nullptr, &argv, nullptr)) {
    for (gchar** arg = argv; *arg != nullptr; ++arg) words.emplace_back(*arg);
    g_strfreev(argv);
  }
  return words;
}

// The command a desktop runs for an entry, read with GLib's key-file and
// shell parsers. GLib keeps the field-code step between the two private, so
// it is done here; with no field codes in the value, only "%%" is left.
std::vector<std::string> exec_command(const fs::path& entry) {
  const auto exec = key_file_string(entry, "Exec");
  if (!exec) return {};
  std::string command;
  for (std::size_t i = 0; i < exec->size(); ++i) {
    command += (*exec)[i];
    // The first "%" is already copied, so stepping over the second undoes the doubling. "100%% %%f
    // %%%%u" becomes "100% %f %%u"; a "%" before another character is kept as it is.
    if ((*exec)[i] == '%' && i + 1 < exec->size() && (*exec)[i + 1] == '%') ++i;
  }
  return shell_words(command.c_str());
}

// The command line of an entry as GDesktopAppInfo holds it; empty when GLib
// refuses the entry.
std::vector<std::string> app_info_command(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return {};
  // The command line belongs to `info`, so it is split into copies before the reference is
  // dropped.
  auto words = shell_words(g_app_info_get_commandline(G_APP_INFO(info)));
  g_object_unref(info);
  return words;
}

// Launches an entry the way a GLib-based session starts it and returns what
// the program (see write_record_program) wrote down; nothing when GLib
// refuses the entry.
std::optional<std::string> launch_with_glib(const fs::path& entry, const fs::path& record) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::nullopt;
  GPid pid = 0;
  // The child's pid arrives through the callback. G_SPAWN_DO_NOT_REAP_CHILD keeps the program a
  // direct child of the test; without it GLib would detach the process and the wait below could
  // not find it.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid,
      nullptr);
  g_object_unref(info);
  if (!launched || pid <= 0) return std::nullopt;
  // The record is complete once the script has exited, so the wait comes before the read; it also
  // reaps the child. The exit status is not looked at, since the caller compares the recorded
  // text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read_text(record);
}

// The entry the launcher writes for `program` when there is none yet.
std::string fresh_entry(std::string_view program) {
  const auto entry = setup::refreshed_autostart_entry(
      std::nullopt,
      {.name = "Wendra Server", .icon = "dev.wendra.server", .program_path = program});
  // GoogleTest evaluates the streamed message when the check fails, not otherwise, so error() is
  // not called on a success. After a failure the empty string lets the caller go on to its own
  // checks.
  EXPECT_TRUE(entry) << entry.error();
  return entry.value_or("");
}

// A program that writes to `record` the path it was started as and how many
// arguments it got.
void write_record_program(const fs::path& program, const fs::path& record) {
  fs::create_directories(program.parent_path());
  // For a "#!" script, $0 is the path it was executed by, so the record reads like
  // "/tmp/x/plain/wendra-server|0". The record's path stands between single quotes and must hold
  // none itself; that is why it lies beside the case directories, one of which is named "it's".
  write_text(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + record.native() + "'\n");
  // The execute bit is needed for the launch and for GLib's TryExec lookup, which passes over
  // files that are not executable.
  fs::permissions(program, fs::perms::owner_all);
}

// One program per awkward directory name, and one rule: the very same path must come back from the
// Exec text, from TryExec, from GDesktopAppInfo and from the launched program.
TEST(ExecValue, RunsExactlyThePathThroughGLib) {
  // The two combined cases differ in "%u". The one without it gets as far as the launch, so the
  // other special characters are also tried together in a real start.
  const struct {
    const char* label;
    std::string directory;
  } cases[] = {
      {"plain", "plain"},
      {"spaces", "with  two spaces"},
      {"double quote", "say \"hi\""},
      {"variable", "$HOME"},
      {"backtick", "`id`"},
      {"backslash", "back\\slash\\"},
      {"backslash before the reserved characters", "\\\"\\$\\`\\\\"},
      {"percent", "100% %f %%u"},
      {"single quote", "it's"},
      {"non-ASCII", "Sérvér 🦉"},
      {"key-file punctuation", "#;=[x]~&|*?<>()"},
      {"all but percent", " \"$HOME\" `id` \\ 'it' Sérvér 🦉 "},
      {"all together", " \"$HOME\" `id` \\ %u 'it' Sérvér 🦉 "},
  };
  TempDir temp;
  const fs::path record = temp.path() / "record";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = temp.path() / c.directory / "wendra-server";
    write_record_program(program, record);
    // Numbered, so that the entry's own file name stays plain whatever the case's directory is
    // called.
    const fs::path entry = temp.path() / ("case" + std::to_string(n++) + ".desktop");
    write_text(entry, fresh_entry(program.native()));

    EXPECT_EQ(exec_command(entry), std::vector<std::string>{program.native()}) << read_text(entry);
    // TryExec is an ordinary string value without field codes, so a "%" in the path stands there
    // undoubled, unlike in Exec.
    EXPECT_EQ(key_file_string(entry, "TryExec"), program.native());
    // GLib looks for the program before it undoes "%%", so it refuses an
    // entry whose program path holds a "%"; written as a lone "%", it would
    // be taken for a field code at launch instead.
    if (program.native().find('%') != std::string::npos) continue;
    // GDesktopAppInfo refuses an entry whose TryExec names no program, so
    // this also shows that TryExec finds the very file.
    EXPECT_EQ(app_info_command(entry), std::vector<std::string>{program.native()});
    // The cases share one record file; with the old one gone, the text read next can come only
    // from this launch.
    fs::remove(record);
    // "|0" means that the program got no arguments: a path with blanks stayed one word and nothing
    // was appended to it.
    EXPECT_EQ(launch_with_glib(entry, record), program.native() + "|0") << read_text(entry);
  }
}

// The order shows in the number of backslashes: one in the path becomes two inside the quotes and
// four in the key file, while "$" becomes `\$` and then `\\$`. "%" is doubled.
TEST(ExecValue, EscapesForTheCommandLineThenForTheKeyFile) {
  // GLib's shell parser takes a bare "$" or "`" inside quotes literally, so
  // only the text itself shows that they are escaped for other readers.
  EXPECT_EQ(setup::exec_value_for("/a\\b%c\"d$e`f"), R"("/a\\\\b%%c\\"d\\$e\\`f")");
}

// In the first case 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The others are
// control characters and an empty path.
TEST(ExecValue, RejectsWhatCannotBeRepresented) {
  const struct {
    const char* label;
    std::string_view path;
  } cases[] = {
      {"invalid UTF-8", "/opt/\xC3\x28/server"},
      {"newline", "/opt/a\nb"},
      {"tab", "/opt/a\tb"},
      {"delete", "/opt/a\x7F"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto exec = setup::exec_value_for(c.path);
    EXPECT_FALSE(exec) << *exec;
    // The refusal must reach the whole entry too, so that no entry is produced without a usable
    // Exec.
    const auto entry =
        setup::refreshed_autostart_entry(std::nullopt, {.name = "x", .program_path = c.path});
    EXPECT_FALSE(entry) << *entry;
  }
}

// The launcher's keys are Type, Name, Icon, TryExec and Exec. Each is replaced where it stands, a
// repeat such as " Exec = /older" is dropped, and comments, translations, Hidden and other groups
// pass through unchanged.
TEST(AutostartEntry, RefreshesOnlyItsOwnKeys) {
  // Missing keys are added in this order too: an entry without Icon and TryExec gets Icon first.
  constexpr std::string_view kFresh =
      "[Desktop Entry]\nType=Application\nName=Wendra Server\nIcon=dev.wendra.server\n"
      "TryExec=/new\nExec=\"/new\"\n";
  // Where missing keys go: at the end of the first [Desktop Entry] group, before the blank line
  // that closes it, or under a new header at the top when there is no such group. With the group
  // repeated, a key found in the second one is replaced there and not added to the first.
  const struct {
    const char* label;
    std::optional<std::string_view> existing;
    std::string_view expected;
  } cases[] = {
      {"absent", std::nullopt, kFresh},
      {"empty", "", kFresh},
      {"disabled by the user",
       "# Mine\n"
       "[Desktop Entry]\n"
       "Type=Link\n"
       "Name=Old\n"
       "Name[de]=Alt\n"
       "TryExec=/old/server\n"
       "Exec=/old/server --flag\n"
       "Hidden=true\n"
       "X-GNOME-Autostart-enabled=false\n"
       " Exec = /older\n"
       "Icon=old\n"
       "\n"
       "[Desktop Action Other]\n"
       "Name=Other\n"
       "Exec=/not/ours\n",
       "# Mine\n"
       "[Desktop Entry]\n"
       "Type=Application\n"
       "Name=Wendra Server\n"
       "Name[de]=Alt\n"
       "TryExec=/new\n"
       "Exec=\"/new\"\n"
       "Hidden=true\n"
       "X-GNOME-Autostart-enabled=false\n"
       "Icon=dev.wendra.server\n"
       "\n"
       "[Desktop Action Other]\n"
       "Name=Other\n"
       "Exec=/not/ours\n"},
      {"written before TryExec and Icon, no final line feed",
       "[Desktop Entry]\nType=Application\nName=Wendra Server\nExec=\"/old\"\nHidden=true\n\n"
       "[Other]\nExec=x",
       "[Desktop Entry]\nType=Application\nName=Wendra Server\nExec=\"/new\"\nHidden=true\n"
       "Icon=dev.wendra.server\nTryExec=/new\n\n[Other]\nExec=x\n"},
      {"no [Desktop Entry] group", "# note\n[Other]\nExec=x\n",
       "[Desktop Entry]\nType=Application\nName=Wendra Server\nIcon=dev.wendra.server\n"
       "TryExec=/new\nExec=\"/new\"\n# note\n[Other]\nExec=x\n"},
      {"group repeated", "[Desktop Entry]\nHidden=true\n[Desktop Entry]\nExec=/old\n",
       "[Desktop Entry]\nHidden=true\nType=Application\nName=Wendra Server\n"
       "Icon=dev.wendra.server\nTryExec=/new\n[Desktop Entry]\nExec=\"/new\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto entry = setup::refreshed_autostart_entry(
        c.existing, {.name = "Wendra Server", .icon = "dev.wendra.server", .program_path = "/new"});
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, c.expected);
  }
}

// Unlike a path in Exec, these values may hold line feeds and tabs, since a key-file string can
// escape them. The leading blank needs an escape as well, because the parser strips blanks after
// "=". Comparing the decoded values leaves the exact spelling open.
TEST(AutostartEntry, NameAndIconAreStringValues) {
  TempDir temp;
  const std::string name = " Wendra\\Server\n\t2";
  const std::string icon = " /opt/icons\\w.png";
  const fs::path entry = temp.path() / "entry.desktop";
  const auto content = setup::refreshed_autostart_entry(
      std::nullopt, {.name = name, .icon = icon, .program_path = "/x"});
  ASSERT_TRUE(content) << content.error();
  write_text(entry, *content);
  EXPECT_EQ(key_file_string(entry, "Name"), name);
  EXPECT_EQ(key_file_string(entry, "Icon"), icon);
}

// Whether GLib, as the sessions that start autostart entries, takes the
// entry for hidden.
bool glib_hides(const std::string& content) {
  // Text that does not parse, a missing key and a value that is no boolean all count as not
  // hidden.
  GKeyFile* file = g_key_file_new();
  bool hidden = false;
  if (g_key_file_load_from_data(file, content.data(), content.size(), G_KEY_FILE_NONE, nullptr)) {
    hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
  }
  g_key_file_free(file);
  return hidden;
}

// The user's choice is read where the desktops' settings put it, and
// written the way they write it: off is Hidden=true, which every session
// honours; on removes what turned it off. Nothing else changes.
TEST(AutostartEntry, TheUsersChoiceIsReadAndWrittenAsTheDesktopsSettingsDo) {
  constexpr std::string_view kHead = "[Desktop Entry]\nType=Application\nExec=\"/x\"\n";
  // The tail follows the head directly, so its lines belong to [Desktop Entry] unless it opens a
  // group itself. `enabled` is the expected reading before anything is switched.
  const struct {
    const char* label;
    std::string tail;
    bool enabled;
  } cases[] = {
      {"nothing said", "", true},
      {"hidden", "Hidden=true\n", false},
      {"hidden, with blanks", " Hidden = true \n", false},
      {"hidden as 1", "Hidden=1\n", false},
      {"not hidden", "Hidden=false\n", true},
      {"GNOME's switch off", "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME's switch on", "X-GNOME-Autostart-enabled=true\n", true},
      {"a translation is another key", "Hidden[de]=true\n", true},
      {"a comment", "#Hidden=true\n", true},
      {"another group", "[Desktop Action A]\nHidden=true\n", true},
      {"hidden twice", "Hidden=true\nName=x\nHidden=true\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = std::string(kHead) + c.tail;
    EXPECT_EQ(setup::autostart_entry_enabled(content), c.enabled);

    // Each case is switched off and then on again, whatever it started as, and GLib must agree
    // with the launcher's own reading both times.
    const std::string off = setup::autostart_entry_with(content, false);
    EXPECT_FALSE(setup::autostart_entry_enabled(off)) << off;
    EXPECT_TRUE(glib_hides(off)) << off;
    const std::string on = setup::autostart_entry_with(off, true);
    EXPECT_TRUE(setup::autostart_entry_enabled(on)) << on;
    EXPECT_FALSE(glib_hides(on)) << on;
    // The Hidden line put under the header must be gone again, with the head's lines unchanged and
    // in place.
    EXPECT_TRUE(on.starts_with(kHead)) << on;
  }
  // Turned off, the key comes under the header, once; turned on, it goes,
  // and every other line stays as it was.
  EXPECT_EQ(setup::autostart_entry_with("# mine\n[Desktop Entry]\nExec=x\nHidden=false\n"
                                        "Hidden=true\n[Other]\nHidden=false\n",
                                        false),
            "# mine\n[Desktop Entry]\nHidden=true\nExec=x\n[Other]\nHidden=false\n");
  // Both keys that can turn the entry off go, the kept lines keep their "\r\n", and the other
  // group's Hidden stays. The last line gains the line feed it lacked.
  EXPECT_EQ(setup::autostart_entry_with("[Desktop Entry]\r\nHidden=true\r\nName=x\r\n"
                                        "X-GNOME-Autostart-enabled=false\n[Other]\nHidden=true",
                                        true),
            "[Desktop Entry]\r\nName=x\r\n[Other]\nHidden=true\n");
  // Empty text gets a header of its own, so the choice can be stored before there is an entry.
  EXPECT_EQ(setup::autostart_entry_with("", false), "[Desktop Entry]\nHidden=true\n");
}

class AutostartRegistration : public testing::Test {
 protected:
  // Runs one registration and returns what it wrote to standard output. The temporary Logs lives
  // until the end of the call's statement, which is as long as its logger is used here.
  std::string register_autostart() {
    testing_support::CapturedOutput captured(STDOUT_FILENO);
    setup::register_autostart(app::Logs().launcher);
    return captured.finish();
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's entry. A ScopedEnv in
  // a test's body is undone before this directory is removed.
  TempDir temp_;
};

TEST_F(AutostartRegistration, CreatesAnEntryThatRunsThisProgram) {
  // Neither directory exists, so registration has to create the whole path down to the entry.
  const fs::path config = temp_.path() / "not" / "yet";
  const ScopedEnv env("XDG_CONFIG_HOME", config.native());
  const fs::path entry = config / "autostart" / "dev.wendra.server.desktop";

  EXPECT_EQ(register_autostart(), kRegistered);

  // The entry is alone in its directory: no temporary file stays beside it.
  EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{entry.filename()});
  // The running program is the test binary itself, so that is the path the entry must name.
  const auto self = os::executable_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(app_info_command(entry), std::vector<std::string>{self->native()}) << read_text(entry);
  EXPECT_EQ(key_file_string(entry, "TryExec"), self->native());
  // What the application menu's entry in the package says too.
  EXPECT_EQ(key_file_string(entry, "Name"), "Wendra Server");
  EXPECT_EQ(key_file_string(entry, "Icon"), "dev.wendra.server");
}

TEST_F(AutostartRegistration, KeepsTheUsersDisablingAtTheNextStart) {
  const ScopedEnv env("XDG_CONFIG_HOME", temp_.path().native());
  const fs::path entry = temp_.path() / "autostart" / "dev.wendra.server.desktop";
  ASSERT_EQ(register_autostart(), kRegistered);
  // The user turns it off, and the installation has moved since.
  std::string edited = read_text(entry);
  const auto exec_line = edited.find("Exec=");
  ASSERT_NE(exec_line, std::string::npos);
  edited.insert(exec_line, "Exec=/moved/away\nHidden=true\nX-GNOME-Autostart-enabled=false\n");
  write_text(entry, edited);

  // Registration reports success for a disabled entry too; it refreshes the keys it owns and
  // leaves the user's switches alone.
  EXPECT_EQ(register_autostart(), kRegistered);

  EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{entry.filename()});
  EXPECT_EQ(key_file_string(entry, "Hidden"), "true");
  EXPECT_EQ(key_file_string(entry, "X-GNOME-Autostart-enabled"), "false");
  const auto self = os::executable_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(app_info_command(entry), std::vector<std::string>{self->native()}) << read_text(entry);
  // Of the two Exec lines in the edited text one is rewritten and the repeat dropped, so the file
  // ends one line shorter than it was after the edit.
  EXPECT_EQ(std::ranges::count(edited, '\n'), std::ranges::count(read_text(entry), '\n') + 1)
      << "only the stale Exec line goes";
}

// The user's choice, turned off before the launcher ever registered (no
// entry yet), then on again: each start's registration keeps it.
TEST_F(AutostartRegistration, TheUsersChoiceLastsAcrossStarts) {
  const ScopedEnv env("XDG_CONFIG_HOME", temp_.path().native());
  const fs::path entry = temp_.path() / "autostart" / "dev.wendra.server.desktop";
  EXPECT_EQ(setup::autostart_enabled(), false) << "no entry starts nothing";

  // Turning it off has to create the entry, because the choice needs a place to live; the next
  // registration adds the launcher's keys around it.
  ASSERT_TRUE(setup::set_autostart_enabled(false));
  EXPECT_EQ(key_file_string(entry, "Hidden"), "true");
  EXPECT_EQ(register_autostart(), kRegistered);
  EXPECT_EQ(setup::autostart_enabled(), false) << read_text(entry);

  ASSERT_TRUE(setup::set_autostart_enabled(true));
  // On means that the key is absent, not that it says false.
  EXPECT_EQ(key_file_string(entry, "Hidden"), std::nullopt) << read_text(entry);
  EXPECT_EQ(register_autostart(), kRegistered);
  EXPECT_EQ(setup::autostart_enabled(), true);
  const auto self = os::executable_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(app_info_command(entry), std::vector<std::string>{self->native()}) << read_text(entry);
}

TEST_F(AutostartRegistration, FailsSilentlyAndLeavesNothingBehind) {
  // Each case puts an obstacle at a different depth: the configuration directory, the autostart
  // directory in it, or the entry itself.
  const struct {
    const char* label;
    void (*prepare)(const fs::path& config);
  } cases[] = {
      {"the configuration directory is a file",
       [](const fs::path& config) { write_text(config, "not a directory"); }},
      {"the autostart directory is a file",
       [](const fs::path& config) {
         fs::create_directories(config);
         write_text(config / "autostart", "not a directory");
       }},
      {"the entry is a directory",
       [](const fs::path& config) {
         fs::create_directories(config / "autostart" / "dev.wendra.server.desktop");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case, since the obstacle of one would stand in the way of the next.
    const TempDir root;
    const fs::path config = root.path() / "config";
    c.prepare(config);
    // Taken after the obstacle is in place, so an equal listing afterwards means that registration
    // neither added nor removed a name.
    const std::vector<std::string> before = names_in(root.path());
    const ScopedEnv env("XDG_CONFIG_HOME", config.native());

    EXPECT_EQ(register_autostart(), "");

    EXPECT_EQ(names_in(root.path()), before);
  }
}

}  // namespace
