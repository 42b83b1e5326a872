// Captures what the process writes to one of its standard streams while the
// object lives, for tests of code that logs. A reader thread drains the pipe
// so that large writes never block.
#pragma once

#include <unistd.h>

#include <string>
#include <thread>

#include "os/unique_fd.h"

namespace testing_support {

class CapturedOutput {
 public:
  explicit CapturedOutput(int fd) : fd_(fd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_end_.reset(fds[0]);
    saved_.reset(::dup(fd_));
    ::dup2(fds[1], fd_);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) text_.append(buffer, n);
    });
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() { finish(); }

  // Restores the stream and returns everything written meanwhile.
  const std::string& finish() {
    if (reader_.joinable()) {
      ::dup2(saved_.get(), fd_);  // closes the last write end: the reader sees EOF
      reader_.join();
    }
    return text_;
  }

 private:
  int fd_;
  os::UniqueFd read_end_, saved_;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
