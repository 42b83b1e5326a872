// Coming back as the new version after an upgrade. A package manager
// replaces the installation's files under a launcher that runs; calling into
// them (a module, the backend's files) would mix two builds. So the launcher
// watches its installation, and once the files have settled it asks the new
// executable for its version, starts it as its successor, and ends as on
// Quit: its backend is stopped gracefully, and the successor, which waits
// for the data area's lock, takes over the port. A new executable that is
// missing or cannot answer leaves this launcher running, with its reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/succession.h"
#include "os/directory_watch.h"

namespace shell {
class Shell;
}

namespace composition {

// The variable through which a launcher speaks to the program it starts
// from its installation: the version query, or the succession.
inline constexpr char kHandoverVariable[] = "WENDRA_SERVER_HANDOVER";
inline constexpr char kVersionQuery[] = "version";

// How long the installation must have been still before it is looked at,
// and how long the new executable has to tell its version.
inline constexpr std::chrono::seconds kInstallationQuiet{2};
inline constexpr std::chrono::seconds kVersionPatience{10};

// The variable's value for a successor, and back.
std::string succession_text(const app::Succession& succession);
std::optional<app::Succession> parse_succession(std::string_view text);

// At the start, before anything else: what the variable asks of this
// launcher. The version query is answered on standard output ("Wendra
// Server 0.1.1") and the process ends. The variable is removed either way,
// so that the backend does not inherit it.
app::Succession take_handover();

// What the executable at `program` says it is: its version, or why it
// cannot say (missing, not startable, silent, ended with an error).
std::expected<std::string, std::string> installed_version(const std::filesystem::path& program);

// The watch over the installation, for the launcher's whole run.
struct InstallationWatch {
  std::optional<os::DirectoryWatch> watch;
  bool replacing = false;  // the successor has been started
};

// Starts watching the installation of the running executable (its own
// directory, resources/ and resources/server-dist/). Main thread.
void watch_installation(shell::Shell& shell);

// The installation has changed: asks the new executable for its version,
// off the main thread, and hands over to it. Main thread.
void installation_changed(shell::Shell& shell);

}  // namespace composition
