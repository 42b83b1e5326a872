#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/log_file.h"
#include "os/text.h"

namespace os::detail {

std::expected<void, std::string> move_log_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error_text(errno));
}

std::expected<LogFileWriter, std::string> LogFileWriter::create(const std::filesystem::path& path) {
  // The file is made new (the one before was moved aside) and never
  // through a link someone left in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("cannot create " + diagnostic_form(path_text(path)) + ": " +
                           os_error_text(errno));
  }
  // The umask may have cut the mode further (0400 under 0377, a file its
  // own writer could not reopen); the file is the user's alone either way.
  (void)::fchmod(fd, 0600);
  return LogFileWriter(fd);
}

std::expected<LogFileWriter, std::string> LogFileWriter::append_to(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("cannot open " + diagnostic_form(path_text(path)) + ": " +
                           os_error_text(errno));
  }
  (void)::fchmod(fd, 0600);
  return LogFileWriter(fd);
}

LogFileWriter::LogFileWriter(LogFileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

LogFileWriter& LogFileWriter::operator=(LogFileWriter&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

LogFileWriter::~LogFileWriter() { close(); }

void LogFileWriter::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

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
