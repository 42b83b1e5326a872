#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/log_file.h"
#include "os/text.h"

namespace os::detail {

// The file in the way is removed first rather than replaced by the rename:
// ext4 writes out a file renamed over another at once (so that a crash
// cannot leave it empty), which at every rotation cost the writer the
// writeback of a whole file, at a flood's pace a sixth of the relay's
// speed. The moment without a file of that name harms no log.
std::expected<void, std::string> move_log_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  struct stat there;
  if (::lstat(from.c_str(), &there) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error_text(errno));
  }
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error_text(errno));
}

namespace {

// Never through a link someone left in the file's place.
std::expected<int, std::string> open_log(const std::filesystem::path& path, int how,
                                         const char* what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | how, 0600);
  if (fd < 0) {
    return std::unexpected(std::string(what) + " " + diagnostic_form(path_text(path)) + ": " +
                           os_error_text(errno));
  }
  // The umask may have cut the mode further (0400 under 0377, a file its
  // own writer could not reopen); the file is the user's alone either way.
  (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

// Made new: the one before was moved aside.
std::expected<LogFileWriter, std::string> LogFileWriter::create(const std::filesystem::path& path) {
  auto fd = open_log(path, O_TRUNC, "cannot create");
  if (!fd) return std::unexpected(fd.error());
  return LogFileWriter(*fd);
}

std::expected<LogFileWriter, std::string> LogFileWriter::append_to(
    const std::filesystem::path& path) {
  auto fd = open_log(path, O_APPEND, "cannot open");
  if (!fd) return std::unexpected(fd.error());
  return LogFileWriter(*fd);
}

void LogFileWriter::close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::expected<void, std::string> LogFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::unexpected(os_error_text(n < 0 ? errno : EIO));
    }
  }
  return {};
}

}  // namespace os::detail
