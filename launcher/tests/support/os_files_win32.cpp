#include <windows.h>

#include <thread>

#include "os/text.h"
#include "os/win32.h"
#include "support/os_files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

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

std::string error_text(DWORD code) { return os::os_error_text(static_cast<int>(code)); }

}  // namespace

Written capture_output(const std::function<void()>& body) {
  CapturedHandle out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);
  body();
  Written written;
  written.out = out.finish();
  written.err = err.finish();
  return written;
}

std::string listing_name(const fs::path& path) { return os::from_wide(path.generic_wstring()); }

std::string mode_field(fs::perms) { return {}; }

bool links_and_fifos() { return false; }

bool make_fifo(const fs::path&) { return false; }

struct Unreadable::Held {
  os::UniqueHandle handle;
};

Unreadable::Unreadable(const fs::path& file) {
  os::UniqueHandle handle(
      ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (handle) held_ = std::make_unique<Held>(Held{std::move(handle)});
}

Unreadable::~Unreadable() = default;

Unreadable::operator bool() const { return held_ != nullptr; }

// Windows names some faults its own way: a file where a directory must go
// "already exists", also when it stands where a parent must be.
std::vector<std::string> error_texts(Fault fault) {
  switch (fault) {
    case Fault::missing:
      return {error_text(ERROR_PATH_NOT_FOUND)};
    case Fault::file_in_the_way:
    case Fault::file_as_parent:
      return {error_text(ERROR_ALREADY_EXISTS)};
    // Windows answers a listing of a file with ERROR_DIRECTORY, Wine with
    // ERROR_INVALID_NAME.
    case Fault::listing_a_file:
      return {error_text(ERROR_DIRECTORY), error_text(ERROR_INVALID_NAME)};
    case Fault::directory_as_file:
      return {error_text(ERROR_ACCESS_DENIED)};
    case Fault::unreadable:
      return {error_text(ERROR_SHARING_VIOLATION)};
    case Fault::fifo:
      return {};
  }
  return {};
}

ShownName escaped_name() { return {L"busy \u00e9", "\"busy \xC3\xA9\""}; }

std::optional<ShownName> name_not_text() { return std::nullopt; }

}  // namespace testing_support
