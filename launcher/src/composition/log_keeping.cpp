/*
 * Sets up logging in two stages. launcher_logs builds one logger for the process, writing to the
 * standard streams and to an os::LogFile; keep_log_file later gives that same file its directory,
 * name and first line, once the shell can tell the state directory. If a step of the second stage
 * fails, the reason is logged and the launcher goes on without a log file.
 */
#include "composition/log_keeping.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/manifest.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/private_dirs.h"
#include "os/text.h"
#include "shell/paths.h"

namespace composition {
namespace {

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  // Starts empty so that a failed gmtime yields an empty string. A four-digit year makes 20
  // characters and the terminator, which fits in 32.
  char text[32] = "";
  // Called once, on the main thread, before any other thread could use
  // gmtime's shared result.
  if (const std::tm* utc = std::gmtime(&now)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
  }
  return text;
}

std::string first_line() {
  return std::string(app::kLauncherTag) + std::string(app::app_manifest.product_name) + " " +
         std::string(app::app_manifest.version) + " log, started " + utc_now();
}

}  // namespace

std::filesystem::path log_dir_of(const std::filesystem::path& state_dir) {
  return state_dir / "logs";
}

app::Logs& launcher_logs() {
  // The member order is a dependency: logger takes the address of file, and logs takes both, so
  // file must be constructed first.
  struct Logging {
    os::LogFile file;
    os::Logger logger{{&os::standard_streams(), &file}};
    app::Logs logs{logger, &file};
  };
  // Allocated once and never deleted, so the references handed out stay valid during exit, when
  // static objects are destroyed and the atexit handler below still uses the file.
  static Logging* const logging = new Logging;
  return logging->logs;
}

void keep_log_file(const shell::PathResolver& paths, const app::Logs& logs) {
  os::LogFile& file = *logs.file;
  const os::Log& log = logs.launcher;
  const auto state_dir = paths.app_state_dir();
  if (!state_dir) {
    file.forget();
    log.err("Cannot keep a log file: " + state_dir.error() + "; going on without one");
    return;
  }
  const auto dir = log_dir_of(*state_dir);
  if (auto made = os::make_private_dirs(dir); !made) {
    file.forget();
    log.err("Cannot keep a log file in " + os::diagnostic_form(os::path_text(dir)) + ": " +
            os::os_error_text(made.error()) + "; going on without one");
    return;
  }
  os::LogFileSettings settings;
  settings.dir = dir;
  settings.name = std::string(app::app_manifest.short_name);
  settings.first_line = first_line();
  // Both callbacks capture copies, because the settings move into the file and can be called after
  // this function's references are gone.
  settings.not_rotated = [tag = log.tag()](std::string_view cannot_move) {
    return tag + "The log is not rotated for now: cannot move " + std::string(cannot_move);
  };
  settings.given_up = [log](const std::filesystem::path& path, const std::string& reason) {
    log.err("Cannot write the log file " + os::diagnostic_form(os::path_text(path)) + ": " +
            reason + "; going on without it");
  };
  if (auto started = file.start(std::move(settings)); !started) {
    log.err("Cannot keep a log file in " + os::diagnostic_form(os::path_text(dir)) + ": " +
            started.error() + "; going on without one");
    return;
  }
  // What is still in the buffer when the process ends goes into the file.
  static os::LogFile* finished_at_exit = nullptr;
  // Registers the handler at most once, and only after a successful start. std::atexit takes a
  // plain function pointer, so the lambda cannot capture the file and finds it through the static
  // pointer.
  if (finished_at_exit == nullptr) {
    finished_at_exit = &file;
    std::atexit([] { finished_at_exit->finish(); });
  }
}

}  // namespace composition
