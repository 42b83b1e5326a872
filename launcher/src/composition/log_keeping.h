// The launcher's logging: its sinks (the standard streams and the log file),
// its sources, and the log file's place and first line.
#pragma once

#include <filesystem>

#include "app/logs.h"

namespace shell {
class PathResolver;
}

namespace composition {

// The process's logging, made at the first call and never destroyed:
// threads may still log while the process ends.
app::Logs& launcher_logs();

// The directory of the log files, in the user's local state area.
std::filesystem::path log_dir_of(const std::filesystem::path& state_dir);

// Starts the log file of `logs` in the user's state area, to be finished at
// exit. A directory that cannot be made or a file that cannot be created is
// said in one line on standard error; the launcher goes on without a file.
void keep_log_file(const shell::PathResolver& paths, const app::Logs& logs);

}  // namespace composition
