#include <windows.h>

#include <algorithm>

#include "os/log_file.h"
#include "os/text.h"

namespace os::detail {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// How long a move waits for a file held open for a moment.
constexpr int kMoveTries = 10;
constexpr DWORD kMovePause = 50;  // ms

std::expected<void, std::string> move_log_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  for (int tries = 1;; ++tries) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {};
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || tries == kMoveTries)
      return std::unexpected(os_error_text(static_cast<int>(error)));
    ::Sleep(kMovePause);
  }
}

namespace {

// Others may read it while it is written (a person looking at it, the next
// launcher's rotation once this one is gone), never write it. The handle is
// not inheritable, so no backend keeps the file open.
std::expected<std::intptr_t, std::string> open_log(const std::filesystem::path& path, DWORD access,
                                                   DWORD disposition, const char* what) {
  const HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::string(what) + " " + diagnostic_form(path_text(path)) + ": " +
                           os_error_text(static_cast<int>(::GetLastError())));
  }
  return reinterpret_cast<std::intptr_t>(file);
}

}  // namespace

std::expected<LogFileWriter, std::string> LogFileWriter::create(const std::filesystem::path& path) {
  auto handle = open_log(path, GENERIC_WRITE, CREATE_ALWAYS, "cannot create");
  if (!handle) return std::unexpected(handle.error());
  return LogFileWriter(*handle);
}

std::expected<LogFileWriter, std::string> LogFileWriter::append_to(
    const std::filesystem::path& path) {
  // Appending only: every write goes after what is there.
  auto handle = open_log(path, FILE_APPEND_DATA, OPEN_ALWAYS, "cannot open");
  if (!handle) return std::unexpected(handle.error());
  return LogFileWriter(*handle);
}

void LogFileWriter::close_handle(std::intptr_t handle) { ::CloseHandle(as_handle(handle)); }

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
