/*
 * Turns a process id into the lock file's text and back.
 */
#include <charconv>

#include "os/instance_lock.h"

namespace os::detail {

std::optional<std::uint32_t> parse_lock_holder(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end == text.data() || pid == 0) return std::nullopt;
  // The line feed proves the number whole: "1234\n" gives 1234, but "123", cut short, gives none.
  if (end == text.data() + text.size() || *end != '\n') return std::nullopt;
  return pid;
}

std::string lock_holder_text(std::uint32_t pid) { return std::to_string(pid) + "\n"; }

}  // namespace os::detail
