#include <cstring>

#include "os/text.h"

namespace os {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string path_arg(const std::filesystem::path& path) { return path.native(); }

}  // namespace os
