// Finding and starting the backend.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace shell {
class PathResolver;
}

namespace backend {

// The backend's entry script below the resource directory. Anything at that
// path counts (even a directory); failures: "Failed to resolve resource
// dir: {error}", "Server entry point not found: {path}".
std::expected<std::filesystem::path, std::string> locate_server_entry(
    const shell::PathResolver& paths);

}  // namespace backend
