// The autostart entry the launcher writes for a program path, read back by
// GLib: unless the path is refused, the entry's Exec key, read with GLib's
// key-file parser, with its "%%" undone (and no other field code in it),
// split by GLib's shell parser, is exactly the one word that is the path, and
// its TryExec key is the path itself. A refusal is checked against the
// reasons it may have.
//
// The input is also tried as a program's file name in a directory of its own,
// as a desktop would load the entry: GDesktopAppInfo must accept the entry
// (it looks for the program under both keys) and hold the same command line.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/text.h"
#include "setup/desktop_entry.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view path, std::string_view entry) {
  std::fprintf(stderr, "exec_value property broken: %s\npath: %s\nentry:\n%.*s\n", what,
               os::diagnostic_form(path).c_str(), static_cast<int>(entry.size()), entry.data());
  std::abort();
}

// The entry as the launcher writes it when there is none yet.
std::expected<std::string, std::string> fresh_entry(std::string_view path) {
  return setup::refreshed_autostart_entry(
      std::nullopt, {.name = "Wendra Server", .icon = "dev.wendra.server", .program_path = path});
}

GKeyFile* load(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(file);
    return nullptr;
  }
  return file;
}

std::optional<std::vector<std::string>> shell_words(const char* command) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(command, nullptr, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> words;
  for (gchar** arg = argv; *arg != nullptr; ++arg) words.emplace_back(*arg);
  g_strfreev(argv);
  return words;
}

// The command a desktop runs: the Exec string with its field codes expanded,
// of which "%%" is the only one allowed here.
std::optional<std::string> without_field_codes(std::string_view exec) {
  std::string command;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    command += exec[i];
    if (exec[i] != '%') continue;
    if (i + 1 == exec.size() || exec[i + 1] != '%') return std::nullopt;
    ++i;
  }
  return command;
}

void check_parsed(std::string_view path, const std::string& entry) {
  GKeyFile* file = load(entry);
  if (file == nullptr) fail("GLib cannot load the entry", path, entry);
  gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  if (try_exec == nullptr || std::string_view(try_exec) != path)
    fail("TryExec is not exactly the path", path, entry);
  g_free(try_exec);
  if (exec == nullptr) fail("GLib finds no Exec string", path, entry);
  const std::optional<std::string> command = without_field_codes(exec);
  g_free(exec);
  if (!command) fail("a field code other than %%", path, entry);
  const auto words = shell_words(command->c_str());
  if (!words) fail("GLib cannot parse the command line", path, entry);
  if (*words != std::vector<std::string>{std::string(path)}) {
    fail("the command line is not exactly the path", path, entry);
  }
}

void check_refusal(std::string_view path, const std::string& reason) {
  bool control = false;
  for (const char c : path) {
    control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  }
  if (!path.empty() && os::is_valid_utf8(path) && !control)
    fail("a path refused for nothing", path, reason);
  if (reason.empty()) fail("a refusal without a reason", path, "");
}

std::string program_dir;

// GLib looks for the program before it undoes "%%", so paths with "%" are
// left to check_parsed.
void check_launchable(std::string_view input) {
  std::string name = "p-";
  for (const char c : input.substr(0, 200)) name += c == '/' || c == '\0' ? '_' : c;
  const std::string path = program_dir + "/" + name;
  const auto entry = fresh_entry(path);
  if (!entry || path.find('%') != std::string::npos) return;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return;  // a name the file system will not take
  ::close(fd);
  GKeyFile* file = load(*entry);
  if (file == nullptr) fail("GLib cannot load the entry", path, *entry);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  g_key_file_free(file);
  ::unlink(path.c_str());
  if (info == nullptr) fail("GDesktopAppInfo refuses the entry", path, *entry);
  const auto words = shell_words(g_app_info_get_commandline(G_APP_INFO(info)));
  g_object_unref(info);
  if (!words || *words != std::vector<std::string>{path}) {
    fail("GDesktopAppInfo's command line is not exactly the path", path, *entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (g_get_tmp_dir() + std::string("/exec-value-fuzz-XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  program_dir = pattern;
  // Removed at exit when empty, as it is between inputs.
  std::atexit([] { ::rmdir(program_dir.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (const auto entry = fresh_entry(path)) {
    check_parsed(path, *entry);
  } else {
    check_refusal(path, entry.error());
  }
  check_launchable(path);
  return 0;
}
