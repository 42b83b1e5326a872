#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "setup/installation_access.h"

namespace setup {

namespace fs = std::filesystem;

// Changeable by others: owned by an account other than this one or root, or
// writable by its group or by everyone. A directory writable by everyone
// with the sticky bit (/tmp) lets nobody else rename or remove an entry that
// is this user's or root's, so it counts only when the entry below it is
// another's.
std::optional<fs::path> changeable_by_others(const fs::path& program) {
  const uid_t me = ::geteuid();
  std::optional<uid_t> below;  // the owner of the entry below `path`
  for (fs::path path = program;; path = path.parent_path()) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return path;
    if (status.st_uid != me && status.st_uid != 0) return path;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
      if (!sticky || !below || (*below != me && *below != 0)) return path;
    }
    if (path == path.root_path() || path.parent_path() == path) return std::nullopt;
    below = status.st_uid;
  }
}

}  // namespace setup
