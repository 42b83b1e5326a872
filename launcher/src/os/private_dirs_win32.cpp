#include "os/private_dirs.h"

#include <windows.h>

#include "os/win32.h"

namespace os {
namespace {

bool is_dir(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// No security descriptor: the new directory inherits its parent's, which
// below the user's profile grants the user, SYSTEM and the administrators
// alone. An explicit one could only widen that.
std::expected<void, int> make_one(const std::filesystem::path& dir) {
  if (::CreateDirectoryW(long_form(dir).c_str(), nullptr)) return {};
  // Taken before is_dir, whose own failure would replace it.
  const DWORD error = ::GetLastError();
  if (error != ERROR_PATH_NOT_FOUND && is_dir(dir)) return {};
  return std::unexpected(static_cast<int>(error));
}

}  // namespace

// Building on CreateDirectoryW itself (rather than testing first) means a
// file in the way is reported the way CreateDirectoryW reports it,
// ERROR_ALREADY_EXISTS, and a directory made concurrently by someone else is
// fine.
std::expected<void, int> make_private_dirs(const std::filesystem::path& dir) {
  auto made = make_one(dir);
  if (made || made.error() != static_cast<int>(ERROR_PATH_NOT_FOUND)) return made;
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return made;
  if (auto parents = make_private_dirs(parent); !parents) return parents;
  return make_one(dir);
}

}  // namespace os
