// Text helpers shared by every layer: lossy UTF-8, the diagnostic form of a
// name, and the operating system's error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace os {

// Returns `bytes` as valid UTF-8: every maximal invalid subsequence becomes
// one U+FFFD, the way browsers and most runtimes repair text, so that a
// single bad byte never swallows the valid characters after it.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);
// The same, written to `to`, which has room for kLossyGrowth times
// `bytes.size()`: how many bytes it wrote. For a caller that writes into a
// buffer of its own.
inline constexpr std::size_t kLossyGrowth = 3;  // one byte at most becomes U+FFFD
std::size_t write_utf8_lossy(char* to, std::string_view bytes);

// True when `bytes` is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// UTF-16 as UTF-8, each unpaired surrogate as U+FFFD: Windows keeps its
// text (paths, messages, the environment) in UTF-16 that is not always valid.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 as UTF-16, what is not valid UTF-8 repaired as utf8_lossy does.
std::u16string utf8_to_utf16(std::string_view text);

// The diagnostic form of a name: in double quotes, with `"`, `\` and control
// characters escaped by a backslash, and bytes that are not valid UTF-8 shown
// as \xNN, so that a file name in a message can never fake another line or
// hide what it really is.
std::string diagnostic_form(std::string_view name);

// The system's message for an errno (Linux) or a GetLastError code
// (Windows), followed by " (os error N)".
std::string os_error_text(int code);

// A path as UTF-8 text; what cannot be represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path as handed to a child in its arguments and environment: on Linux
// the path's own bytes, so that the child opens exactly that file even when
// the name is not valid UTF-8; on Windows its UTF-8 text.
std::string path_arg(const std::filesystem::path& path);

}  // namespace os
