/*
 * Turns an HRESULT into readable text, falling back to the bare code when the system has no
 * message.
 */
#include "shell/win32/com.h"

#include <cstdio>

namespace shell::win32 {

std::string hresult_text(HRESULT result) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast; on failure
  // length is 0.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  // Without system text, E_FAIL gives "error 0x80004005".
  if (text.empty()) return std::string("error ") + code;
  return os::from_wide(text) + " (" + code + ")";
}

}  // namespace shell::win32
