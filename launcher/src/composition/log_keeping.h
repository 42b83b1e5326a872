// The launcher's log file: where it lives and what heads it.
#pragma once

#include <filesystem>

namespace shell {
class PathResolver;
}

namespace composition {

// The directory of the log files, in the user's local state area.
std::filesystem::path log_dir_of(const std::filesystem::path& state_dir);

// Starts the log file in the user's state area. A directory that cannot be
// made or a file that cannot be created is said in one line on standard
// error; the launcher goes on without a file.
void keep_log_file(const shell::PathResolver& paths);

}  // namespace composition
