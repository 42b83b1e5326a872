// Registration of the launcher to start when the user logs on.
#pragma once

namespace setup {

// Registers the running executable, with no arguments, to be started at
// logon; rewritten at every start, so a moved installation is picked up.
// Prints "[KIVO] Autostart registered" on success. Every failure is silent:
// nothing here may stop the start. One implementation per OS.
void register_autostart();

}  // namespace setup
