// The XDG base directories are resolved here rather than by GLib, because
// g_get_user_config_dir() and its kin keep their first answer for the life of
// the process, so a later change of XDG_CONFIG_HOME would go unseen, and take
// a relative value as it stands, where the XDG rule ignores one.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "os/paths.h"
#include "os/text.h"

namespace os {
namespace {

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  // No usable HOME (a bare service environment): ask the user database.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::unexpected("the user's home directory is not known");
  }
  return std::filesystem::path(found->pw_dir);
}

// The XDG base directory rule: the variable when it holds an absolute path,
// otherwise the default below the home directory.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable,
                                                          const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

// The first answer is kept: once a package upgrade has replaced the file,
// the kernel names the running one "<path> (deleted)", while the
// installation the launcher belongs to is still where it was.
std::expected<std::filesystem::path, std::string> executable_path() {
  static const std::expected<std::filesystem::path, std::string> first =
      []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(os_error_text(error.value()));
    return path;
  }();
  return first;
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> user_state_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

std::expected<std::filesystem::path, std::string> user_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::expected<std::filesystem::path, std::string> user_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path program_file_name(std::string_view name) {
  return std::filesystem::path(name);
}

}  // namespace os
