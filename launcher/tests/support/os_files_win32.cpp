#include <windows.h>

#include "os/text.h"
#include "os/win32.h"
#include "support/captured_handle_win32.h"
#include "support/os_files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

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

struct HeldForReading::Held {
  os::UniqueHandle handle;
};

HeldForReading::HeldForReading(const fs::path& file) {
  os::UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
  if (handle) held_ = std::make_unique<Held>(Held{std::move(handle)});
}

HeldForReading::~HeldForReading() = default;

HeldForReading::operator bool() const { return held_ != nullptr; }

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
    // CopyFileW told not to replace: a file there, or a directory.
    case Fault::name_taken:
      return {error_text(ERROR_FILE_EXISTS), error_text(ERROR_ACCESS_DENIED)};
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
