#include "backend/launch.h"

#include <random>
#include <vector>

#include "app/layout.h"
#include "app/manifest.h"
#include "os/log.h"
#include "os/private_dirs.h"
#include "os/text.h"
#include "shell/paths.h"

namespace backend {
namespace {

// Node reads its arguments as UTF-8: an entry whose path is not (a Latin-1
// directory name, legal on Linux) would be looked for under a mangled name.
// Such an entry is reached through a link of UTF-8 name to its directory in
// the user's cache, and Node keeps the link's path instead of resolving it
// back to the one it cannot open.
std::expected<std::vector<std::string>, std::string> node_arguments(
    const shell::PathResolver& resolver, const std::filesystem::path& entry) {
  if (os::is_valid_utf8(os::path_arg(entry))) return std::vector{os::path_arg(entry)};
  const auto cache = resolver.app_cache_dir();
  if (!cache) return std::unexpected("no cache directory: " + cache.error());
  const std::filesystem::path link = *cache / "server-entry-link";
  if (!os::is_valid_utf8(os::path_arg(link))) {
    return std::unexpected("the cache directory's path is not valid UTF-8 either");
  }
  // Made under a name of its own, then renamed over the old link in one
  // step: a second launcher starting meanwhile never finds no link.
  const std::filesystem::path made =
      link.string() + ".new-" + std::to_string(std::random_device{}());
  if (auto made_dir = os::make_private_dirs(*cache); !made_dir) {
    return std::unexpected("could not make " + os::path_text(*cache) + ": " +
                           os::os_error_text(made_dir.error()));
  }
  std::error_code error;
  std::filesystem::remove(made, error);
  std::filesystem::create_directory_symlink(entry.parent_path(), made, error);
  if (!error) std::filesystem::rename(made, link, error);
  if (error) {
    std::filesystem::remove(made, error);
    return std::unexpected("could not link it from " + os::path_text(link) + ": " +
                           error.message());
  }
  return std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main",
                                  os::path_arg(link / entry.filename())};
}

}  // namespace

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
                                                           const BackendPaths& paths,
                                                           const os::Log& log,
                                                           const os::InstanceLock* lock) {
  log.out("Server index: " + os::path_text(paths.server_entry));
  log.out("Working dir:  " + os::path_text(paths.app_data_dir));
  log.out("Shared workspace: " + os::path_text(paths.shared_workspace));
  log.out("Plugins dir: " + os::path_text(paths.plugins));

  auto node = resolver.sidecar(app::kNodeSidecar);
  if (!node) return std::unexpected("Failed to resolve node sidecar: " + node.error());

  auto args = node_arguments(resolver, paths.server_entry);
  if (!args) {
    return std::unexpected("Failed to start server sidecar: its path is not valid UTF-8 and " +
                           args.error());
  }

  os::Command command;
  command.program = *node;
  // The entry is one argument, never split, whatever the path holds.
  command.args = std::move(*args);
  command.working_dir = paths.app_data_dir;
  command.env = {
      {"PORT", std::to_string(port)},
      {"NODE_ENV", "production"},
      {"SHARED_WORKSPACE_PATH", os::path_arg(paths.shared_workspace)},
      {"WENDRA_PLUGINS_DIR", os::path_arg(paths.plugins)},
  };
  command.shares_lock = lock;
  auto spawned = os::spawn(command);
  if (!spawned) return std::unexpected("Failed to start server sidecar: " + spawned.error());
  return std::move(*spawned);
}

std::expected<BackendPaths, std::string> backend_paths(const shell::PathResolver& paths) {
  const auto server_entry = locate_server_entry(paths);
  if (!server_entry) return std::unexpected(server_entry.error());
  const auto data_dir = paths.app_data_dir();
  if (!data_dir) return std::unexpected("Failed to resolve app data dir: " + data_dir.error());
  return BackendPaths{
      .server_entry = *server_entry,
      .app_data_dir = *data_dir,
      .shared_workspace = app::shared_workspace_path(*data_dir),
      .plugins = app::plugins_path(*data_dir),
  };
}

}  // namespace backend
