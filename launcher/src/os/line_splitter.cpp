#include "os/line_splitter.h"

namespace os {
namespace {

// What pending_ may keep between lines: a long line's buffer is given back.
constexpr std::size_t kKeptCapacity = 64u << 10;

// How many bytes at the end of `piece` are the start of a character that
// goes on past it: a valid lead byte and the valid continuation bytes that
// follow it, fewer than the character needs. Anything else, invalid bytes
// included, is cut where it stands.
std::size_t unfinished_character(std::string_view piece) {
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto lead = static_cast<unsigned char>(piece[piece.size() - back]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // a continuation byte
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length <= back) return 0;
    if (back >= 2) {
      // The second byte's range depends on the lead: overlong forms,
      // surrogates and code points past U+10FFFF are not characters.
      const auto second = static_cast<unsigned char>(piece[piece.size() - back + 1]);
      const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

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
    // A character that straddles the limit moves whole into the next piece,
    // so that valid output is never turned into two replacement characters.
    const std::size_t carried = unfinished_character(pending_);
    const std::string carry = pending_.substr(pending_.size() - carried);
    pending_.resize(pending_.size() - carried);
    emit_pending(emit);
    pending_ = carry;
  }
  pending_.append(part);
}

void LineSplitter::finish(const Emit& emit) {
  if (!pending_.empty()) emit_pending(emit);
}

}  // namespace os
