#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/log.h"

namespace os {
namespace {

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

namespace detail {

void write_standard_stream(LogStream stream, std::string_view lines) {
  write_all(stream == LogStream::Stderr ? STDERR_FILENO : STDOUT_FILENO, lines);
}

}  // namespace detail
}  // namespace os
