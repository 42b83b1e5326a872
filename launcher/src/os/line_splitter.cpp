#include "os/line_splitter.h"

namespace os {

void LineSplitter::append(std::string_view part, const Emit& emit) {
  while (pending_.size() + part.size() > kMaxLine) {
    const std::size_t take = kMaxLine - pending_.size();
    pending_.append(part.substr(0, take));
    part.remove_prefix(take);
    emit(std::move(pending_));
    pending_.clear();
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
    append(chunk.substr(0, end + 1), emit);
    emit(std::move(pending_));
    pending_.clear();
    chunk.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (pending_.empty()) return;
  emit(std::move(pending_));
  pending_.clear();
}

}  // namespace os
