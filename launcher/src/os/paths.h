// Where the running program lives and where the user's per-application
// directories are, as the operating system defines them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace os {

// Full path of the running executable, as it was when first asked (the
// launcher asks at its start).
std::expected<std::filesystem::path, std::string> executable_path();

// The user's base directories for application data (roaming on Windows),
// local state (the web view profile) and caches.
std::expected<std::filesystem::path, std::string> user_data_dir();
std::expected<std::filesystem::path, std::string> user_state_dir();
std::expected<std::filesystem::path, std::string> user_cache_dir();
// The user's configuration directory ($XDG_CONFIG_HOME; the roaming
// application data folder on Windows).
std::expected<std::filesystem::path, std::string> user_config_dir();

// The file name under which a program called `name` is found on disk
// ("node" here, "node.exe" on Windows).
std::filesystem::path program_file_name(std::string_view name);

}  // namespace os
