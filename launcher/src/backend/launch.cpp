#include "backend/launch.h"

#include "app/layout.h"
#include "app/manifest.h"
#include "os/log.h"
#include "os/text.h"
#include "shell/paths.h"

namespace backend {

std::expected<std::filesystem::path, std::string> locate_server_entry(
    const shell::PathResolver& paths) {
  auto resource_dir = paths.resource_dir();
  if (!resource_dir)
    return std::unexpected("Failed to resolve resource dir: " + resource_dir.error());
  std::filesystem::path entry = app::server_entry_path(*resource_dir);
  std::error_code error;
  // An entry whose existence cannot be determined counts as missing.
  if (!std::filesystem::exists(entry, error)) {
    return std::unexpected("Server entry point not found: " + os::path_text(entry));
  }
  return entry;
}

std::expected<os::SpawnedChild, std::string> start_backend(const shell::PathResolver& resolver,
                                                           std::uint16_t port,
                                                           const BackendPaths& paths) {
  os::log_out("[KIVO] Server index: " + os::path_text(paths.server_entry));
  os::log_out("[KIVO] Working dir:  " + os::path_text(paths.app_data_dir));
  os::log_out("[KIVO] Shared workspace: " + os::path_text(paths.shared_workspace));
  os::log_out("[KIVO] Plugins dir: " + os::path_text(paths.plugins));

  auto node = resolver.sidecar(app::kNodeSidecar);
  if (!node) return std::unexpected("Failed to resolve node sidecar: " + node.error());

  os::Command command;
  command.program = *node;
  // One argument, never split, whatever the path holds.
  command.args = {os::path_arg(paths.server_entry)};
  command.working_dir = paths.app_data_dir;
  command.env = {
      {"PORT", std::to_string(port)},
      {"NODE_ENV", "production"},
      {"SHARED_WORKSPACE_PATH", os::path_arg(paths.shared_workspace)},
      {"WENDRA_PLUGINS_DIR", os::path_arg(paths.plugins)},
  };
  auto spawned = os::spawn(command);
  if (!spawned) return std::unexpected("Failed to start server sidecar: " + spawned.error());
  return std::move(*spawned);
}

}  // namespace backend
