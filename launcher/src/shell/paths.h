// The shell's path resolver: the installation's resource directory and the
// user's directories named after the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

class PathResolver {
 public:
  explicit PathResolver(std::string_view identifier) : identifier_(identifier) {}

  // The directory that holds the executable.
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  // A declared sidecar ("binaries/node"): the executable's directory joined
  // with the declared entry's file name, as this OS names programs.
  std::expected<std::filesystem::path, std::string> sidecar(std::string_view declared_name) const;
  // Per-user application data (roaming on Windows).
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // Per-user files the application can make again at any time.
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // Per-user local state: the log files, the web view's profile.
  std::expected<std::filesystem::path, std::string> app_state_dir() const;
  // The web view's persistent profile, and its caches.
  std::expected<std::filesystem::path, std::string> web_profile_dir() const;
  std::expected<std::filesystem::path, std::string> web_cache_dir() const;

 private:
  std::string identifier_;
};

}  // namespace shell
