/*
 * Turns the platform's base directories, as the os helpers report them, into the paths the shell
 * uses. The installation's own files are found from the running executable's location, while
 * per-user paths are a base directory with the application identifier appended. An error from a
 * helper is passed on unchanged, and a joined path is not checked for existence.
 */
#include "shell/paths.h"

#include "os/paths.h"

namespace shell {
namespace {

// `base` joined with `name`, or the error that kept `base` from being known.
std::expected<std::filesystem::path, std::string> below(
    std::expected<std::filesystem::path, std::string> base, std::string_view name) {
  if (!base) return base;
  return *base / name;
}

}  // namespace

std::expected<std::filesystem::path, std::string> PathResolver::resource_dir() const {
  auto exe = os::executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> PathResolver::sidecar(
    std::string_view declared_name) const {
  auto dir = resource_dir();
  if (!dir) return dir;
  // Only the last component counts: "binaries/node" gives "node", looked up directly beside the
  // executable, so names differing only in their directory part resolve to one file.
  const std::filesystem::path declared(declared_name);
  return *dir / os::program_file_name(declared.filename().string());
}

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  return below(os::user_data_dir(), identifier_);
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  return below(os::user_cache_dir(), identifier_);
}

std::expected<std::filesystem::path, std::string> PathResolver::app_state_dir() const {
  return below(os::user_state_dir(), identifier_);
}

// The same directory as app_state_dir(), so clearing one clears the other.
std::expected<std::filesystem::path, std::string> PathResolver::web_profile_dir() const {
  return below(os::user_state_dir(), identifier_);
}

std::expected<std::filesystem::path, std::string> PathResolver::web_cache_dir() const {
  return below(os::user_cache_dir(), identifier_);
}

}  // namespace shell
