// Directories made for the user alone. The launcher's directories hold the
// user's work and the credentials a backend keeps; on a machine where home
// directories are open to every account, a directory made with the usual
// mode would let any of them read it. So each directory made here is the
// user's alone, as the XDG rules ask for the base directories, while one that
// already exists keeps whatever mode its owner gave it.
#pragma once

#include <expected>
#include <filesystem>

namespace os {

// Creates `dir` with its missing parents, each of them private: on POSIX
// mode 0700 exactly, whatever the umask; on Windows with the permissions it
// inherits from its parent (the user profile's, which are the user's). A
// directory already there is fine and left as it is. Fails with the
// system's code (errno, or GetLastError on Windows).
std::expected<void, int> make_private_dirs(const std::filesystem::path& dir);

}  // namespace os
