// The backend's recent output, kept in memory for the log view: a ring of
// the newest lines, bounded in entries and in bytes however much the
// backend writes. Nothing of it is ever written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class LogStream : std::uint8_t { Stdout, Stderr };

// One line handed to the ring: valid UTF-8. A line terminator at its end
// ("\n", "\r\n" or "\r") is kept with it and left off the entry's text
// when it is read, so that the relay need not look for it.
struct LogLine {
  LogStream stream;
  std::string_view text;
};

// Where a line lies in the block the relay writes out for its stream, as a
// LogLine has it.
struct LogPiece {
  std::uint32_t text_begin;
  std::uint32_t text_length;
};

struct LogEntry {
  std::uint64_t seq;
  LogStream stream;
  std::int64_t time_ms;  // when the launcher received the line, since the Unix epoch
  std::string text;      // without its terminator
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
// The bound: at most kMaxEntries entries, and the entries' text bytes (their
// terminators counted) plus kEntryOverhead for each entry at most kMaxBytes;
// the oldest entries leave first. The overhead is what an entry occupies
// besides its text: its slot (16 bytes) and the framing the relay wrote
// around the text, kept with it (the "[SERVER] " prefix and the line feeds,
// up to 12 bytes), rounded up. A line too long to fit on its own is kept cut
// to kMaxText bytes at a character boundary.
//
// The storage is fixed, never grown or shrunk: kMaxBytes for the texts and
// kMaxEntries slots of 16 bytes, 2.08 MiB in all, allocated at the first line
// and touched only as lines arrive, so a backend that logs little costs
// little and one that floods costs no more than that.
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

  // Appends the lines of one read, all received at `time_ms`, under one hold
  // of the lock: its standard output lines in order, then its standard error
  // lines, each a piece of the block the relay wrote out for the stream. A
  // read's blocks are copied whole, so that the relay pays for the log per
  // read rather than per line.
  void append(std::string_view stdout_block, std::span<const LogPiece> stdout_lines,
              std::string_view stderr_block, std::span<const LogPiece> stderr_lines,
              std::int64_t time_ms);
  // The same for lines that lie anywhere, in the order given.
  void append(std::span<const LogLine> lines, std::int64_t time_ms);

  // The entries with a sequence number above `after`, oldest first.
  LogSlice after(std::uint64_t after) const;

  // The measure the bound limits: text bytes plus the per-entry overhead.
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct Slot;

  void allocate();
  std::size_t used() const;
  void drop_oldest();
  void copy_in(std::size_t at, std::string_view bytes);
  void store(LogStream stream, std::string_view text, std::int64_t time_ms);
  void store_each(std::size_t count, const std::function<LogLine(std::size_t)>& line_at,
                  std::int64_t time_ms);
  void append_blocks(std::string_view stdout_block, std::span<const LogPiece> stdout_lines,
                     std::string_view stderr_block, std::span<const LogPiece> stderr_lines,
                     std::size_t text_bytes, std::int64_t time_ms);

  mutable std::mutex lock_;
  std::unique_ptr<char[]> storage_;  // kMaxBytes, the texts in order, wrapping
  std::unique_ptr<Slot[]> slots_;    // kMaxEntries, the entries in a circle
  std::size_t oldest_ = 0;           // the slot of the oldest entry
  std::size_t count_ = 0;
  std::size_t text_bytes_ = 0;  // the texts of the entries held
  // The storage in use runs from tail_ to head_: the entries' texts, with
  // what lies between them.
  std::size_t tail_ = 0;
  std::size_t head_ = 0;
  std::uint64_t oldest_seq_ = 1;
};

}  // namespace app
