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
  // `line` is valid only during the call: a line that lies whole in the
  // data read is passed without a copy.
  using Emit = std::function<void(std::string_view line)>;

  // `chunk` is the data one read returned. `on_line` is called for every
  // line, as directly as the caller's own code: a flood's lines take this
  // way one by one. Joining a line to what came before it and cutting a long
  // one take the slower way, through an Emit.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    while (!chunk.empty()) {
      const std::size_t end = line_end(chunk);
      if (end == std::string_view::npos) {
        append(chunk, Emit(std::ref(on_line)));
        return;
      }
      const std::string_view line = chunk.substr(0, end + 1);
      if (pending_.empty() && line.size() <= kMaxLine) {
        on_line(line);  // the common case: nothing to join, nothing to copy
      } else {
        const Emit emit(std::ref(on_line));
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

}  // namespace os
