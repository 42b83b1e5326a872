// Registration of the launcher to start when the user logs on.
#pragma once

#include <expected>
#include <string>

#include "os/log.h"

namespace setup {

// Registers the running executable, with no arguments, to be started at
// logon; rewritten at every start, so a moved installation is picked up.
// Says "Autostart registered" to `log` on success, and why it refuses for an
// installation other accounts can change. Every other failure is silent:
// nothing here may stop the start. One implementation per OS.
void register_autostart(const os::Log& log);

// Whether the desktop starts the launcher at logon: the user's choice, read
// where the desktop's own settings keep it (Linux: the autostart entry, off
// with Hidden=true; Windows: Explorer's StartupApproved value of the Run
// value), so that the launcher and the desktop agree.
std::expected<bool, std::string> autostart_enabled();
// Writes the user's choice there, in the form the desktop's settings write
// it; the registration at every start keeps it.
std::expected<void, std::string> set_autostart_enabled(bool enabled);

}  // namespace setup
