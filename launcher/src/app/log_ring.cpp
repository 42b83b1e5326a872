#include "app/log_ring.h"

#include <algorithm>
#include <cstring>

namespace app {

struct LogRing::Slot {
  std::int64_t time_ms;
  std::uint32_t offset;             // where the text starts in the storage
  std::uint32_t length_and_stream;  // the text's length; the top bit set for standard error
};

namespace {

static_assert((LogRing::kMaxBytes & (LogRing::kMaxBytes - 1)) == 0,
              "positions in the storage wrap by a mask");
constexpr std::size_t kWrap = LogRing::kMaxBytes - 1;
constexpr std::uint32_t kStderrBit = 0x8000'0000u;
static_assert(LogRing::kMaxBytes < kStderrBit);

std::uint32_t length_and_stream(std::size_t length, LogStream stream) {
  return static_cast<std::uint32_t>(length) | (stream == LogStream::Stderr ? kStderrBit : 0);
}

// How much of a text is kept: all of it, or the longest start that fits
// and ends on a character boundary, so that a cut line stays valid UTF-8.
std::size_t kept_length(std::string_view text) {
  if (text.size() <= LogRing::kMaxText) return text.size();
  std::size_t end = LogRing::kMaxText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

LogRing::LogRing() = default;
LogRing::~LogRing() = default;

void LogRing::allocate() {
  if (storage_) return;
  // For overwrite: the pages are touched only as texts arrive.
  storage_ = std::make_unique_for_overwrite<char[]>(kMaxBytes);
  slots_ = std::make_unique_for_overwrite<Slot[]>(kMaxEntries);
}

std::size_t LogRing::used() const { return count_ == 0 ? 0 : (head_ - tail_) & kWrap; }

void LogRing::drop_oldest() {
  const Slot& slot = slots_[oldest_];
  const std::size_t length = slot.length_and_stream & ~kStderrBit;
  text_bytes_ -= length;
  tail_ = (slot.offset + length) & kWrap;
  if (++oldest_ == kMaxEntries) oldest_ = 0;
  --count_;
  ++oldest_seq_;
}

void LogRing::copy_in(std::size_t at, std::string_view bytes) {
  const std::size_t first = std::min(bytes.size(), kMaxBytes - at);
  if (first > 0) std::memcpy(storage_.get() + at, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(storage_.get(), bytes.data() + first, bytes.size() - first);
}

// One line on its own: the way of lines that lie anywhere, and of a read too
// large to be copied whole.
void LogRing::store(LogStream stream, std::string_view line, std::int64_t time_ms) {
  const std::string_view text = line.substr(0, kept_length(line));
  const std::size_t n = text.size();
  while (count_ > 0 &&
         (count_ == kMaxEntries || text_bytes_ + n + (count_ + 1) * kEntryOverhead > kMaxBytes ||
          used() + n >= kMaxBytes)) {
    drop_oldest();
  }
  if (count_ == 0) tail_ = head_;
  copy_in(head_, text);
  std::size_t slot = oldest_ + count_;
  if (slot >= kMaxEntries) slot -= kMaxEntries;
  slots_[slot] = {time_ms, static_cast<std::uint32_t>(head_), length_and_stream(n, stream)};
  head_ = (head_ + n) & kWrap;
  text_bytes_ += n;
  ++count_;
}

// A read that fits: its blocks are copied whole, framing and all, and its
// lines' slots point into them. The relay comes here for every read, so the
// work per line is kept to a few instructions: the counts are worked on in
// locals (a slot's fields could alias the members, and the compiler would
// read them again after every slot), and as many entries as the count
// alone makes leave go without a test each.
void LogRing::append_blocks(std::string_view stdout_block, std::span<const LogPiece> stdout_lines,
                            std::string_view stderr_block, std::span<const LogPiece> stderr_lines,
                            std::size_t text_bytes, std::int64_t time_ms) {
  const std::size_t n = stdout_lines.size() + stderr_lines.size();
  const std::size_t block_bytes = stdout_block.size() + stderr_block.size();
  Slot* const slots = slots_.get();
  std::size_t oldest = oldest_, count = count_, held = text_bytes_;
  const std::size_t count_before = count;
  const auto drop = [&] {
    held -= slots[oldest].length_and_stream & ~kStderrBit;
    if (++oldest == kMaxEntries) oldest = 0;
    --count;
  };
  for (std::size_t over = count + n > kMaxEntries ? count + n - kMaxEntries : 0; over > 0; --over) {
    drop();
  }
  while (count > 0 && held + text_bytes + (count + n) * kEntryOverhead > kMaxBytes) drop();
  if (count < count_before) {
    const Slot& last = slots[oldest == 0 ? kMaxEntries - 1 : oldest - 1];
    tail_ = (last.offset + (last.length_and_stream & ~kStderrBit)) & kWrap;
  }
  oldest_ = oldest;
  count_ = count;
  text_bytes_ = held;
  oldest_seq_ += count_before - count;
  // Rarely: what lies between the texts (the framing, the launcher's own
  // messages) leaves the blocks no room.
  while (count_ > 0 && used() + block_bytes >= kMaxBytes) drop_oldest();

  if (count_ == 0) tail_ = head_;
  const std::size_t stdout_at = head_;
  const std::size_t stderr_at = (stdout_at + stdout_block.size()) & kWrap;
  copy_in(stdout_at, stdout_block);
  copy_in(stderr_at, stderr_block);
  head_ = (stderr_at + stderr_block.size()) & kWrap;

  std::size_t slot = oldest_ + count_;
  if (slot >= kMaxEntries) slot -= kMaxEntries;
  const auto fill = [&](std::span<const LogPiece> lines, std::size_t at, std::uint32_t stream) {
    // In at most two stretches, the second from the first slot on.
    while (!lines.empty()) {
      const std::size_t stretch = std::min(lines.size(), kMaxEntries - slot);
      Slot* const to = slots + slot;
      for (std::size_t i = 0; i < stretch; ++i) {
        to[i] = {time_ms, static_cast<std::uint32_t>((at + lines[i].text_begin) & kWrap),
                 lines[i].text_length | stream};
      }
      lines = lines.subspan(stretch);
      slot = slot + stretch == kMaxEntries ? 0 : slot + stretch;
    }
  };
  fill(stdout_lines, stdout_at, 0);
  fill(stderr_lines, stderr_at, kStderrBit);
  count_ += n;
  text_bytes_ += text_bytes;
}

// Of more lines than the bound holds, only the newest that fit are stored;
// everything before them leaves, the older entries first.
void LogRing::store_each(std::size_t count, const std::function<LogLine(std::size_t)>& line_at,
                         std::int64_t time_ms) {
  std::size_t first = count, bytes = 0;
  for (; first > 0 && count - first < kMaxEntries; --first) {
    const std::size_t cost = kept_length(line_at(first - 1).text) + kEntryOverhead;
    if (bytes + cost > kMaxBytes) break;
    bytes += cost;
  }
  if (first > 0) {
    while (count_ > 0) drop_oldest();
    oldest_seq_ += first;
  }
  for (std::size_t i = first; i < count; ++i) {
    const LogLine line = line_at(i);
    store(line.stream, line.text, time_ms);
  }
}

void LogRing::append(std::string_view stdout_block, std::span<const LogPiece> stdout_lines,
                     std::string_view stderr_block, std::span<const LogPiece> stderr_lines,
                     std::int64_t time_ms) {
  const std::size_t n = stdout_lines.size() + stderr_lines.size();
  if (n == 0) return;
  std::size_t text_bytes = 0;
  for (const LogPiece& piece : stdout_lines) text_bytes += piece.text_length;
  for (const LogPiece& piece : stderr_lines) text_bytes += piece.text_length;

  const std::lock_guard guard(lock_);
  allocate();
  // An ordinary read: every line fits, and so do the blocks, since the
  // overhead covers the framing.
  if (n <= kMaxEntries && text_bytes + n * kEntryOverhead <= kMaxBytes &&
      stdout_block.size() + stderr_block.size() < kMaxBytes) {
    append_blocks(stdout_block, stdout_lines, stderr_block, stderr_lines, text_bytes, time_ms);
    return;
  }
  const auto line_at = [&](std::size_t i) {
    if (i < stdout_lines.size()) {
      const LogPiece& piece = stdout_lines[i];
      return LogLine{LogStream::Stdout, stdout_block.substr(piece.text_begin, piece.text_length)};
    }
    const LogPiece& piece = stderr_lines[i - stdout_lines.size()];
    return LogLine{LogStream::Stderr, stderr_block.substr(piece.text_begin, piece.text_length)};
  };
  store_each(n, line_at, time_ms);
}

void LogRing::append(std::span<const LogLine> lines, std::int64_t time_ms) {
  if (lines.empty()) return;
  const std::lock_guard guard(lock_);
  allocate();
  store_each(
      lines.size(), [&](std::size_t i) { return lines[i]; }, time_ms);
}

LogSlice LogRing::after(std::uint64_t after) const {
  const std::lock_guard guard(lock_);
  LogSlice slice{{}, after, 0};
  // Written so that nothing can overflow, whatever `after` is.
  if (after < oldest_seq_ - 1) slice.dropped = oldest_seq_ - 1 - after;
  const std::uint64_t newest_seq = oldest_seq_ + count_ - 1;
  if (count_ == 0 || after >= newest_seq) return slice;

  const std::uint64_t first_seq = std::max(after + 1, oldest_seq_);
  slice.entries.reserve(newest_seq - first_seq + 1);
  for (std::uint64_t seq = first_seq; seq <= newest_seq; ++seq) {
    const Slot& slot = slots_[(oldest_ + (seq - oldest_seq_)) % kMaxEntries];
    std::size_t length = slot.length_and_stream & ~kStderrBit;
    const auto last_is = [&](char c) {
      return length > 0 && storage_[(slot.offset + length - 1) & kWrap] == c;
    };
    if (last_is('\n')) --length;
    if (last_is('\r')) --length;
    std::string text(length, '\0');
    const std::size_t first = std::min<std::size_t>(length, kMaxBytes - slot.offset);
    std::memcpy(text.data(), storage_.get() + slot.offset, first);
    std::memcpy(text.data() + first, storage_.get(), length - first);
    slice.entries.push_back(
        {seq, (slot.length_and_stream & kStderrBit) != 0 ? LogStream::Stderr : LogStream::Stdout,
         slot.time_ms, std::move(text)});
  }
  slice.next = newest_seq;
  return slice;
}

std::size_t LogRing::bytes() const {
  const std::lock_guard guard(lock_);
  return text_bytes_ + count_ * kEntryOverhead;
}

std::size_t LogRing::size() const {
  const std::lock_guard guard(lock_);
  return count_;
}

}  // namespace app
