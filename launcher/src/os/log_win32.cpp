#include <windows.h>

#include <algorithm>
#include <string>

#include "os/log.h"
#include "os/win32.h"

namespace os {
namespace {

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

}  // namespace

// Nothing to prepare: a missing standard handle is simply skipped (no file
// opened later can take its place, as a descriptor could), and a write to a
// pipe nobody reads fails with an error instead of raising a signal.
void init_logging() {}

namespace detail {

void write_standard_stream(LogStream stream, std::string_view lines) {
  write_all(stream == LogStream::Stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, lines);
}

}  // namespace detail
}  // namespace os
