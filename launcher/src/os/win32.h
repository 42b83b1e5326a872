// What the Windows files share: sole ownership of a HANDLE, and the UTF-16
// text the wide API speaks. Windows files only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "os/text.h"

namespace os {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // Some calls report failure as null, others as INVALID_HANDLE_VALUE.
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::string from_wide(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// `path` in the form that lifts the 260-character limit (MAX_PATH) from the
// wide calls: deep node_modules trees in plugins go past it. With \\?\ in
// front the system takes the path as it stands, so it is made normal, with
// backslashes only. A relative path keeps its form (and the limit).
inline std::wstring long_form(const std::filesystem::path& path) {
  std::wstring text = path.lexically_normal().native();
  std::ranges::replace(text, L'/', L'\\');
  if (text.starts_with(LR"(\\?\)")) return text;
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return LR"(\\?\)" + text;
  if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
  return text;
}

}  // namespace os
