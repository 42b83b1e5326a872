// The launcher's sources of log lines, each with its tag, and the log file
// every line also goes to. Composed once (composition/log_keeping.h) and
// found through the shell's managed state.
#pragma once

#include <string>
#include <string_view>

#include "os/log.h"

namespace os {
class LogFile;
}
namespace shell {
class Shell;
}

namespace app {

inline constexpr std::string_view kLauncherTag = "[KIVO] ";
inline constexpr std::string_view kServerTag = "[SERVER] ";

struct Logs {
  // To the standard streams alone, without a file: for parts run without
  // the launcher's composition (tests, tools).
  Logs() : Logs(os::standard_logger(), nullptr) {}
  Logs(const os::Logger& logger, os::LogFile* file)
      : launcher(logger, std::string(kLauncherTag)), file(file) {}

  // The launcher's own messages. The backend's output goes to the same
  // logger, each line tagged kServerTag by the relay.
  os::Log launcher;
  // Null when no file is kept.
  os::LogFile* file;
};

// The logs the shell manages; a shell built without them is a broken
// program (shell::StateRegistry::get).
const Logs& logs_of(const shell::Shell& shell);

}  // namespace app
