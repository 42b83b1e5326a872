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
static_assert(static_cast<std::uint32_t>(LogStream::Stderr) == 1);

std::uint32_t stream_bit(LogStream stream) { return static_cast<std::uint32_t>(stream) << 31; }

// How much of a text is kept: all of it, or the longest start that fits
// and ends on a character boundary, so that a cut line stays valid UTF-8.
std::size_t kept_length(std::string_view text) {
  if (text.size() <= LogRing::kMaxText) return text.size();
  std::size_t end = LogRing::kMaxText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

void LogLines::trim(std::size_t kept_capacity) {
  clear();
  texts_.trim(kept_capacity);
  if (lines_.capacity() > kept_capacity / sizeof(Line)) std::vector<Line>().swap(lines_);
}

LogRing::LogRing() = default;
LogRing::~LogRing() = default;

void LogRing::allocate() {
  if (storage_) return;
  // For overwrite: the pages are touched only as texts arrive.
  storage_ = std::make_unique_for_overwrite<char[]>(kMaxBytes);
  slots_ = std::make_unique_for_overwrite<Slot[]>(kMaxEntries);
}

// The texts lie one after the other, the newest ending at head_: what they
// hold together is the distance from the oldest one's start. The bound keeps
// it below kMaxBytes, so the distance cannot wrap to 0.
std::size_t LogRing::held(const Slot* slots, std::size_t oldest, std::size_t count,
                          std::size_t head) {
  return count == 0 ? 0 : (head - slots[oldest].offset) & kWrap;
}

void LogRing::drop_all() {
  oldest_seq_ += count_;
  count_ = 0;
}

// Lines that fit the bound together: as many of the oldest entries leave as
// make room for them, their texts are copied in one go, and their slots
// filled. The relay comes here for every read, so the work per line is kept
// to a few instructions, on locals (a slot's fields could alias the members,
// and the compiler would read them again after every slot).
void LogRing::store(std::span<const LogLines::Line> lines, std::string_view texts,
                    std::int64_t time_ms) {
  const std::size_t n = lines.size();
  Slot* const slots = slots_.get();
  const std::size_t head = head_;
  std::size_t oldest = oldest_, count = count_;
  const std::size_t count_before = count;
  if (count + n > kMaxEntries) {  // as many as the count alone makes leave, at once
    const std::size_t over = count + n - kMaxEntries;
    oldest = (oldest + over) % kMaxEntries;
    count -= over;
  }
  while (count > 0 &&
         held(slots, oldest, count, head) + texts.size() + (count + n) * kEntryOverhead >
             kMaxBytes) {
    if (++oldest == kMaxEntries) oldest = 0;
    --count;
  }
  oldest_seq_ += count_before - count;

  // The kept texts end at head and hold less than kMaxBytes with the new
  // ones: these never reach them.
  const std::size_t first = std::min(texts.size(), kMaxBytes - head);
  if (first > 0) std::memcpy(storage_.get() + head, texts.data(), first);
  if (first < texts.size()) std::memcpy(storage_.get(), texts.data() + first, texts.size() - first);

  std::size_t slot = (oldest + count) % kMaxEntries;
  std::size_t at = head;
  for (const LogLines::Line& line : lines) {
    slots[slot] = {time_ms, static_cast<std::uint32_t>(at), line.length | stream_bit(line.stream)};
    at = (at + line.length) & kWrap;
    if (++slot == kMaxEntries) slot = 0;
  }
  oldest_ = oldest;
  count_ = count + n;
  head_ = (head + texts.size()) & kWrap;
}

void LogRing::append(const LogLines& batch, std::int64_t time_ms) {
  const std::span<const LogLines::Line> lines = batch.lines();
  const std::string_view texts = batch.texts();
  if (lines.empty()) return;
  const std::lock_guard guard(lock_);
  allocate();
  // An ordinary read: the bound holds it whole.
  if (lines.size() <= kMaxEntries && texts.size() + lines.size() * kEntryOverhead <= kMaxBytes) {
    store(lines, texts, time_ms);
    return;
  }
  // Only the newest lines that fit are kept, and everything before them
  // leaves, the older entries first. Their texts end the read's.
  std::size_t first = lines.size(), bytes = 0;
  while (first > 0 && lines.size() - first < kMaxEntries) {
    const std::size_t cost = lines[first - 1].length + kEntryOverhead;
    if (bytes + cost > kMaxBytes) break;
    bytes += cost;
    --first;
  }
  drop_all();
  if (first == lines.size()) {  // the last line alone is too long: it is kept cut
    const LogLines::Line& last = lines.back();
    std::string_view text = texts.substr(texts.size() - last.length);
    text = text.substr(0, kept_length(text));
    oldest_seq_ += lines.size() - 1;
    const LogLines::Line cut{static_cast<std::uint32_t>(text.size()), last.stream};
    store({&cut, 1}, text, time_ms);
    return;
  }
  oldest_seq_ += first;
  const std::size_t kept_bytes = bytes - (lines.size() - first) * kEntryOverhead;
  store(lines.subspan(first), texts.substr(texts.size() - kept_bytes), time_ms);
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
    const std::size_t length = slot.length_and_stream & ~kStderrBit;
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
  return held(slots_.get(), oldest_, count_, head_) + count_ * kEntryOverhead;
}

std::size_t LogRing::size() const {
  const std::lock_guard guard(lock_);
  return count_;
}

}  // namespace app
