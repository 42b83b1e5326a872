// Windows: who may change an entry of the installation, read from its
// security descriptor.
#pragma once

#include <windows.h>

namespace setup::win32 {

// What the entry is to the program that would run: what another account
// must be allowed there to change what runs depends on it.
enum class InstallationEntry { program, program_directory, directory_above };

// Whether the descriptor (owner and access list) gives an account other
// than `user` and the system's own (SYSTEM, the Administrators,
// TrustedInstaller) a right that changes what runs from such an entry.
bool lets_others_change(PSECURITY_DESCRIPTOR descriptor, InstallationEntry entry, PSID user);

}  // namespace setup::win32
