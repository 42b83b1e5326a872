/*
 * Sets up the log file in steps that each need the one before: find the state directory, make the
 * log directory in it, then start the file with its name and heading line. A step that fails is
 * logged and ends the attempt, and the caller gets no result to check.
 */
#include "composition/log_keeping.h"

#include <ctime>
#include <string>

#include "app/manifest.h"
#include "os/private_dirs.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/text.h"
#include "shell/paths.h"

namespace composition {
namespace {

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  // Starts empty, so that when gmtime fails the heading just ends after "started " instead of
  // reading uninitialised bytes.
  char text[32] = "";
  // Called once, on the main thread, before any other thread could use
  // gmtime's shared result.
  if (const std::tm* utc = std::gmtime(&now)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
  }
  return text;
}

std::string first_line() {
  return "[KIVO] " + std::string(app::app_manifest.product_name) + " " +
         std::string(app::app_manifest.version) + " log, started " + utc_now();
}

}  // namespace

std::filesystem::path log_dir_of(const std::filesystem::path& state_dir) {
  return state_dir / "logs";
}

void keep_log_file(const shell::PathResolver& paths) {
  const auto state_dir = paths.app_state_dir();
  if (!state_dir) {
    os::forget_log_file();
    os::log_err("[KIVO] Cannot keep a log file: " + state_dir.error() + "; going on without one");
    return;
  }
  const auto dir = log_dir_of(*state_dir);
  if (auto made = os::make_private_dirs(dir); !made) {
    os::forget_log_file();
    os::log_err("[KIVO] Cannot keep a log file in " + os::diagnostic_form(os::path_text(dir)) +
                ": " + os::os_error_text(made.error()) + "; going on without one");
    return;
  }
  os::LogFileSettings settings;
  // Copied, not moved: the error message below still needs the path.
  settings.dir = dir;
  settings.name = std::string(app::app_manifest.short_name);
  settings.first_line = first_line();
  if (auto started = os::start_log_file(std::move(settings)); !started) {
    os::log_err("[KIVO] Cannot keep a log file in " + os::diagnostic_form(os::path_text(dir)) +
                ": " + started.error() + "; going on without one");
  }
}

}  // namespace composition
