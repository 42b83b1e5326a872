#include <windows.h>

#include "os/text.h"
#include "os/win32.h"

namespace os {

std::string os_error_text(int code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(message, length) : L"Unknown error";
  ::LocalFree(message);
  // The system's messages end with a line break that would split ours.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return from_wide(text) + " (os error " + std::to_string(code) + ")";
}

std::string path_text(const std::filesystem::path& path) { return from_wide(path.native()); }

// The runner turns arguments and environment values back into UTF-16, so a
// path travels as its UTF-8 text.
std::string path_arg(const std::filesystem::path& path) { return path_text(path); }

}  // namespace os
