/*
 * Sends log messages to descriptors 1 and 2 and hands the same bytes to the log file. The public
 * functions pick a stream and its lock, which write_line or write_block holds across both steps.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "os/log.h"
#include "os/log_file.h"

namespace os {
namespace {

// One lock per stream: a logger waiting on a full standard output does not keep others from
// standard error.
std::mutex stdout_lock;
std::mutex stderr_lock;

void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      // A pipe may take only part of the data; the next round sends the rest.
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // A stream inherited in non-blocking mode: wait instead of dropping
      // the rest of a line half-written.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
    } else {
      return;  // EPIPE, EBADF, ENOSPC...: nobody can be told, so drop it
    }
  }
}

void write_line(int fd, std::mutex& lock, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  const std::lock_guard guard(lock);
  write_all(fd, line);
  // This may take the log file's lock inside the stream's, so code holding the log file's lock
  // must not log.
  detail::copy_to_log_file(line);
}

void write_block(int fd, std::mutex& lock, std::string_view lines) {
  if (lines.empty()) return;
  const std::lock_guard guard(lock);
  write_all(fd, lines);
  detail::copy_to_log_file(lines);
}

}  // namespace

void init_logging() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor: with 0 and 1 open and 2 closed it returns 2
      // itself, which must then stay open.
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void log_out_block(std::string_view lines) { write_block(STDOUT_FILENO, stdout_lock, lines); }
void log_err_block(std::string_view lines) { write_block(STDERR_FILENO, stderr_lock, lines); }

void log_out(std::string_view message) { write_line(STDOUT_FILENO, stdout_lock, message); }
void log_err(std::string_view message) { write_line(STDERR_FILENO, stderr_lock, message); }

}  // namespace os
