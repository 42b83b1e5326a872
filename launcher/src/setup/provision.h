// The per-user data area of the backend and the provisioning of its
// built-in plugins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "os/log.h"

namespace setup {

// Creates the data directory, its "shared-workspace" and its "plugins"
// directories, then copies every built-in plugin the user does not have yet
// (and a missing node_modules into one they have). Only the first two
// creations can fail the step: "Failed to create app data dir: {error}",
// "Failed to create shared-workspace dir: {error}". Per-plugin outcomes are
// logged to `log`. `builtin_plugins_dir` is absent when the resource directory could
// not be resolved; then nothing is seeded, silently.
std::expected<void, std::string> prepare_data_dirs(
    const std::filesystem::path& app_data_dir,
    const std::expected<std::filesystem::path, std::string>& builtin_plugins_dir,
    const os::Log& log);

// Copies the directory `source` to `target`: directories (never followed
// links) recursively, links as links with the same content (on Windows,
// whose listings report none, a reparse point is read through), everything
// else as single new files with their permission bits. A name that is taken
// in the target already (by a file, or a link planted there) fails the copy
// rather than being written through; fifos, sockets and devices are refused
// rather than read. Returns the first error met as "{os text} (os error
// N)"; nothing is undone. A plugin is seeded with this copy into a sibling,
// renamed into place once whole.
std::expected<void, std::string> copy_tree(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

}  // namespace setup
