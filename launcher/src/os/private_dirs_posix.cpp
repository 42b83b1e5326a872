#include "os/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "os/unique_fd.h"

namespace os {
namespace {

constexpr mode_t kPrivate = 0700;

bool is_dir(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The mode of a directory just made is cut by the umask: 0700 under 077 or
// 022, but 0500 under 0277, which would leave a directory its user cannot
// write. Set through a descriptor of the directory itself, never through a
// link someone put in its place meanwhile; a set-group-ID bit the parent
// passed on is kept.
std::expected<void, int> settle_mode(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno);
  if ((status.st_mode & 0777) == kPrivate) return {};
  if (::fchmod(fd.get(), (status.st_mode & S_ISGID) | kPrivate) != 0) return std::unexpected(errno);
  return {};
}

// One directory: made private, or already there.
std::expected<void, int> make_one(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kPrivate) == 0) return settle_mode(dir);
  const int error = errno;  // is_dir may overwrite errno
  if (error != ENOENT && is_dir(dir)) return {};
  return std::unexpected(error);
}

}  // namespace

// Building on mkdir itself (rather than testing first) means a file in the
// way is reported the way mkdir reports it, "File exists", and a directory
// made concurrently by someone else is fine.
std::expected<void, int> make_private_dirs(const std::filesystem::path& dir) {
  auto made = make_one(dir);
  if (made || made.error() != ENOENT) return made;
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return made;
  if (auto parents = make_private_dirs(parent); !parents) return parents;
  return make_one(dir);
}

}  // namespace os
