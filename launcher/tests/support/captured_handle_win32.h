// Windows: what the process writes to one of its standard handles, captured
// for a test.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

#include "os/win32.h"

namespace testing_support {

// Captures what the process writes to one of its standard handles while the
// object lives. A reader thread drains the pipe so that large writes never
// block.
class CapturedHandle {
 public:
  explicit CapturedHandle(DWORD which) : which_(which) {
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return;
    read_.reset(read);
    write_.reset(write);
    saved_ = ::GetStdHandle(which_);
    ::SetStdHandle(which_, write);
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(read_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text_.append(buffer, n);
      }
    });
  }
  CapturedHandle(const CapturedHandle&) = delete;
  CapturedHandle& operator=(const CapturedHandle&) = delete;
  ~CapturedHandle() { finish(); }

  // Restores the handle and returns everything written meanwhile.
  const std::string& finish() {
    if (reader_.joinable()) {
      ::SetStdHandle(which_, saved_);
      write_.reset();  // the reader sees the end
      reader_.join();
    }
    return text_;
  }

 private:
  DWORD which_;
  os::UniqueHandle read_, write_;
  HANDLE saved_ = nullptr;
  std::thread reader_;
  std::string text_;
};

}  // namespace testing_support
