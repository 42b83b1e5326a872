// Splits a child's output stream into lines, terminators kept.
//
// A line ends with the first line feed in the data at hand; when that data
// holds no line feed but a carriage return, the line ends with the carriage
// return (progress output that redraws one line); with neither, the line
// grows with the next read. A line never exceeds kMaxLine: a longer one is
// delivered in pieces of that size, so a stream without line feeds cannot
// exhaust memory. A UTF-8 character that would straddle a cut goes whole into
// the next piece, which makes the piece before up to 3 bytes shorter. What is left when the stream
// ends is delivered unchanged.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace os {

class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1u << 20;
  // `lines` is valid only during the call: lines that lie whole in the data
  // read are passed without a copy. It holds one line or more; for_each_line
  // (below) takes them apart.
  using Emit = std::function<void(std::string_view lines)>;

  // `chunk` is the data one read returned. `on_lines` is called with all
  // the whole lines the read brought at once when nothing of an earlier read
  // is waiting for its end (the common case: a flood's reads take this way,
  // one call for each, as directly as the caller's own code), and with each
  // other line on its own: a line that ends with a carriage return, or is
  // joined to what came before it, or cut because it is too long. Those take
  // the slower way, through an Emit.
  template <class OnLines>
  void feed(std::string_view chunk, OnLines&& on_lines) {
    while (!chunk.empty()) {
      if (pending_.empty() && chunk.size() <= kMaxLine) {
        // Every line up to the last line feed: nothing to join, nothing to
        // copy, and none longer than the limit.
        const std::size_t last = chunk.rfind('\n');
        if (last != std::string_view::npos) {
          on_lines(chunk.substr(0, last + 1));
          chunk.remove_prefix(last + 1);
          continue;
        }
      }
      const std::size_t end = line_end(chunk);
      if (end == std::string_view::npos) {
        append(chunk, Emit(std::ref(on_lines)));
        return;
      }
      const std::string_view line = chunk.substr(0, end + 1);
      if (pending_.empty() && line.size() <= kMaxLine) {
        on_lines(line);
      } else {
        const Emit emit(std::ref(on_lines));
        append(line, emit);
        emit_pending(emit);
      }
      chunk.remove_prefix(end + 1);
    }
  }
  // The stream has ended: delivers a last piece without terminator, if any.
  void finish(const Emit& emit);

 private:
  // Where the line at the start of `chunk` ends (its last byte), or npos.
  static std::size_t line_end(std::string_view chunk) {
    if (const void* feed = std::memchr(chunk.data(), '\n', chunk.size())) {
      return static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data());
    }
    return chunk.find('\r');
  }
  void append(std::string_view part, const Emit& emit);
  void emit_pending(const Emit& emit);

  std::string pending_;  // the start of a line whose end has not come yet
};

// Calls `on_line` for each line of what the splitter passed at once: each
// ends after a line feed, and what follows the last line feed, if anything,
// is one line more (ended by a carriage return, or by no terminator).
template <class OnLine>
void for_each_line(std::string_view lines, OnLine&& on_line) {
  while (!lines.empty()) {
    const void* const feed = std::memchr(lines.data(), '\n', lines.size());
    const std::size_t length =
        feed != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(feed) - lines.data()) + 1
            : lines.size();
    on_line(lines.substr(0, length));
    lines.remove_prefix(length);
  }
}

}  // namespace os
