// Finding and starting the backend.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "os/log.h"
#include "os/process.h"

namespace shell {
class PathResolver;
}

namespace backend {

// The backend's entry script below the resource directory. Anything at that
// path counts (even a directory); failures: "Failed to resolve resource
// dir: {error}", "Server entry point not found: {path}".
std::expected<std::filesystem::path, std::string> locate_server_entry(
    const shell::PathResolver& paths);

struct BackendPaths {
  std::filesystem::path server_entry;
  std::filesystem::path app_data_dir;  // also the backend's working directory
  std::filesystem::path shared_workspace;
  std::filesystem::path plugins;
};

// Where the backend's files are: its entry script, found in the
// installation, and the user's data directories (not created here).
std::expected<BackendPaths, std::string> backend_paths(const shell::PathResolver& paths);

// Starts the Node sidecar that `resolver` finds on the server entry, with
// the port and the two directories in its environment. Failures: "Failed to
// resolve node sidecar: {error}", "Failed to start server sidecar: {error}".
std::expected<os::SpawnedChild, std::string> start_backend(const shell::PathResolver& resolver,
                                                           std::uint16_t port,
                                                           const BackendPaths& paths,
                                                           const os::Log& log,
                                                           const os::InstanceLock* lock = nullptr);

}  // namespace backend
