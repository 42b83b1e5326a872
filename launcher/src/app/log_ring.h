// The backend's recent output, kept in memory for the log view: a ring of
// the newest lines, bounded in entries and in bytes however much the
// backend writes. Nothing of it is ever written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/byte_block.h"

namespace app {

enum class LogStream : std::uint8_t { Stdout, Stderr };

// The lines one read brought, on their way to the ring: each line's text
// (valid UTF-8, without its terminator) one after the other in one buffer,
// and each line's length and stream, in the order they came.
//
// A line is written in place: extend() gives room for its bytes, drop()
// gives back what was not used, and end_line() ends it. The texts of a
// read's lines thus reach the ring in one copy, however many lines it had.
class LogLines {
 public:
  struct Line {
    std::uint32_t length;
    LogStream stream;
  };

  char* extend(std::size_t n) { return texts_.extend(n); }
  void drop(std::size_t n) { texts_.drop(n); }
  // The bytes written since the last line ended are the text of a line.
  [[gnu::always_inline]] void end_line(LogStream stream) {
    lines_.push_back({static_cast<std::uint32_t>(texts_.size() - ended_), stream});
    ended_ = texts_.size();
  }
  void add(LogStream stream, std::string_view text) {
    texts_.append(text);
    end_line(stream);
  }
  void clear() {
    texts_.clear();
    lines_.clear();
    ended_ = 0;
  }
  // Lets a flood's memory go once it is sent (ByteBlock::trim).
  void trim(std::size_t kept_capacity);

  bool empty() const { return lines_.empty(); }
  std::string_view texts() const { return texts_.view().substr(0, ended_); }
  std::span<const Line> lines() const { return lines_; }

 private:
  os::ByteBlock texts_;
  std::vector<Line> lines_;
  std::size_t ended_ = 0;  // where the last line's text ends
};

struct LogEntry {
  std::uint64_t seq;
  LogStream stream;
  std::int64_t time_ms;  // when the launcher received the line, since the Unix epoch
  std::string text;
};

// What the ring holds after a sequence number.
struct LogSlice {
  std::vector<LogEntry> entries;
  // The sequence number to ask after next time: the last entry's, or the
  // one asked after when there was nothing newer.
  std::uint64_t next;
  // How many entries after the one asked after have left the ring already.
  std::uint64_t dropped;
};

// Thread-safe: the relay appends on its thread while the page reads on the
// main one. Sequence numbers start at 1 and are never reused.
//
// The bound: at most kMaxEntries entries, and the entries' text bytes plus
// kEntryOverhead for each entry at most kMaxBytes; the oldest entries leave
// first. The overhead stands for what an entry occupies besides its text
// (its slot of 16 bytes) and more, so that a flood of short lines is bounded
// by its count of lines as well as by its bytes. A line too long to fit on
// its own is kept cut to kMaxText bytes at a character boundary.
//
// The storage is fixed, never grown or shrunk: kMaxBytes for the texts, one
// after the other, and kMaxEntries slots of 16 bytes, 2.08 MiB in all,
// allocated at the first line and touched only as lines arrive, so a backend
// that logs little costs little and one that floods costs no more than that.
class LogRing {
 public:
  static constexpr std::size_t kMaxEntries = 5000;
  static constexpr std::size_t kMaxBytes = std::size_t{2} << 20;
  static constexpr std::size_t kEntryOverhead = 32;
  static constexpr std::size_t kMaxText = kMaxBytes - kEntryOverhead;

  LogRing();
  ~LogRing();
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Appends the lines of one read, all received at `time_ms`, in order,
  // under one hold of the lock. Of more than the bound holds, only the
  // newest that fit are kept.
  void append(const LogLines& lines, std::int64_t time_ms);

  // The entries with a sequence number above `after`, oldest first.
  LogSlice after(std::uint64_t after) const;

  // The measure the bound limits: text bytes plus the per-entry overhead.
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct Slot;

  void allocate();
  // The bytes the texts of `count` entries from slot `oldest` on hold,
  // the newest ending at `head`.
  static std::size_t held(const Slot* slots, std::size_t oldest, std::size_t count,
                          std::size_t head);
  void drop_all();
  void store(std::span<const LogLines::Line> lines, std::string_view texts, std::int64_t time_ms);

  mutable std::mutex lock_;
  std::unique_ptr<char[]> storage_;  // kMaxBytes, the texts in order, wrapping
  std::unique_ptr<Slot[]> slots_;    // kMaxEntries, the entries in a circle
  std::size_t oldest_ = 0;           // the slot of the oldest entry
  std::size_t count_ = 0;
  std::size_t head_ = 0;  // where the next text goes in the storage
  std::uint64_t oldest_seq_ = 1;
};

}  // namespace app
