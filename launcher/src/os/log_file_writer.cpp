// The half of LogFileWriter that is the same on every OS: its moves and its
// close, around the one step that differs (close_handle, in the OS files).
//
// In a file of its own rather than in log_file.cpp: inlined into
// LogFile::open_new, GCC 12 takes the moved-from handle (-1) for the
// std::expected's string and warns of freeing it (a false
// -Wfree-nonheap-object).
#include <utility>

#include "os/log_file.h"

namespace os::detail {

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
  if (handle_ != -1) close_handle(handle_);
  handle_ = -1;
}

}  // namespace os::detail
