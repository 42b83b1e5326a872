/*
 * Renames and writes log files through Win32 handles on behalf of LogFile. Its open_new shifts the
 * earlier files with move_log_file, then takes a writer from create, and put sends data through
 * write. Failures come back as the system's error text.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "os/log_file.h"
#include "os/text.h"

namespace os::detail {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::expected<void, std::string> move_log_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD error = ::GetLastError();
  // On a first start there are no earlier files, so the rotation has to go on past each missing
  // one.
  if (error == ERROR_FILE_NOT_FOUND) return {};
  return std::unexpected(os_error_text(static_cast<int>(error)));
}

std::expected<LogFileWriter, std::string> LogFileWriter::create(const std::filesystem::path& path) {
  // Others may read it while it is written (a person looking at it, the
  // next launcher's rotation once this one is gone), never write it. The
  // handle is not inheritable, so no backend keeps the file open.
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected("cannot create " + diagnostic_form(path_text(path)) + ": " +
                           os_error_text(static_cast<int>(::GetLastError())));
  }
  return LogFileWriter(reinterpret_cast<std::intptr_t>(file));
}

// Leaves -1 in the source, so that its destructor does not close the handle the new writer now
// owns.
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
  // -1 is INVALID_HANDLE_VALUE as an integer; it marks a writer that was moved from.
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

std::expected<void, std::string> LogFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, to which 4 GiB would be 0. Capped at 1 GiB, 3 GiB go out in
    // three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr)) {
      return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    }
    // A success that wrote nothing would repeat this loop forever.
    if (written == 0) return std::unexpected(os_error_text(ERROR_WRITE_FAULT));
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace os::detail
