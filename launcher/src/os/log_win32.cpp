#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "os/log.h"
#include "os/log_file.h"
#include "os/win32.h"

namespace os {
namespace {

std::mutex stdout_lock;
std::mutex stderr_lock;

// A console shows the bytes it is given in its own code page, so it gets
// the text as UTF-16 instead; files and pipes get the UTF-8 bytes.
void write_console(HANDLE console, std::string_view data) {
  const std::wstring text = to_wide(data);
  const wchar_t* p = text.data();
  DWORD left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, p, left, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

void write_all(DWORD which, std::string_view data) {
  const HANDLE handle = ::GetStdHandle(which);
  // A program started without the stream (a GUI program's usual lot) has
  // nobody to tell.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    write_console(handle, data);
    return;
  }
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    // A closed pipe (ERROR_NO_DATA), a full disk...: the rest is dropped.
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr) || written == 0) return;
    data.remove_prefix(written);
  }
}

void write_line(DWORD which, std::mutex& lock, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  const std::lock_guard guard(lock);
  write_all(which, line);
  detail::copy_to_log_file(line);
}

void write_block(DWORD which, std::mutex& lock, std::string_view lines) {
  if (lines.empty()) return;
  const std::lock_guard guard(lock);
  write_all(which, lines);
  detail::copy_to_log_file(lines);
}

}  // namespace

// Nothing to prepare: a missing standard handle is simply skipped (no file
// opened later can take its place, as a descriptor could), and a write to a
// pipe nobody reads fails with an error instead of raising a signal.
void init_logging() {}

void log_out_block(std::string_view lines) { write_block(STD_OUTPUT_HANDLE, stdout_lock, lines); }
void log_err_block(std::string_view lines) { write_block(STD_ERROR_HANDLE, stderr_lock, lines); }

void log_out(std::string_view message) { write_line(STD_OUTPUT_HANDLE, stdout_lock, message); }
void log_err(std::string_view message) { write_line(STD_ERROR_HANDLE, stderr_lock, message); }

}  // namespace os
