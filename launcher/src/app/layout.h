// Where the installation keeps what the launcher needs, relative to the
// resource directory (the executable's own directory). Joined one name at a
// time, so that a path shown or passed on Windows has one kind of separator.
#pragma once

#include <filesystem>
#include <string_view>

namespace app {

// The names of the data area's own directories, apart from the paths below,
// since a failure message names the directory it could not make.
inline constexpr std::string_view kSharedWorkspaceDirName = "shared-workspace";
inline constexpr std::string_view kPluginsDirName = "plugins";

inline std::filesystem::path server_entry_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "resources" / "server-dist" / "index.js";
}

inline std::filesystem::path builtin_plugins_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "resources" / "server-dist" / "plugins-builtin";
}

inline std::filesystem::path shared_workspace_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kSharedWorkspaceDirName;
}

inline std::filesystem::path plugins_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kPluginsDirName;
}

// The file whose lock says which launcher works on the data area now.
inline std::filesystem::path instance_lock_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "launcher.lock";
}

}  // namespace app
