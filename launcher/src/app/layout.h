// Where the installation keeps what the launcher needs, relative to the
// resource directory (the executable's own directory). Paths are joined as
// written, forward slashes included.
#pragma once

#include <filesystem>

namespace app {

inline std::filesystem::path server_entry_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "resources/server-dist/index.js";
}

inline std::filesystem::path builtin_plugins_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "resources/server-dist/plugins-builtin";
}

inline std::filesystem::path shared_workspace_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "shared-workspace";
}

inline std::filesystem::path plugins_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "plugins";
}

}  // namespace app
