#include "os/line_splitter.h"

namespace os {
namespace {

// What pending_ may keep between lines: a long line's buffer is given back.
constexpr std::size_t kKeptCapacity = 64u << 10;

}  // namespace

void LineSplitter::emit_pending(const Emit& emit) {
  emit(pending_);
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
}

void LineSplitter::append(std::string_view part, const Emit& emit) {
  while (pending_.size() + part.size() > kMaxLine) {
    const std::size_t take = kMaxLine - pending_.size();
    pending_.append(part.substr(0, take));
    part.remove_prefix(take);
    emit_pending(emit);
  }
  pending_.append(part);
}

void LineSplitter::feed(std::string_view chunk, const Emit& emit) {
  while (!chunk.empty()) {
    std::size_t end = chunk.find('\n');
    if (end == std::string_view::npos) end = chunk.find('\r');
    if (end == std::string_view::npos) {
      append(chunk, emit);
      return;
    }
    const std::string_view line = chunk.substr(0, end + 1);
    if (pending_.empty() && line.size() <= kMaxLine) {
      emit(line);  // the common case: nothing to join, nothing to copy
    } else {
      append(line, emit);
      emit_pending(emit);
    }
    chunk.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!pending_.empty()) emit_pending(emit);
}

}  // namespace os
