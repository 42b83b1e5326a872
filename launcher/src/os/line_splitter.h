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

  // `chunk` is the data one read returned.
  void feed(std::string_view chunk, const Emit& emit);
  // The stream has ended: delivers a last piece without terminator, if any.
  void finish(const Emit& emit);

 private:
  void append(std::string_view part, const Emit& emit);
  void emit_pending(const Emit& emit);

  std::string pending_;  // the start of a line whose end has not come yet
};

}  // namespace os
