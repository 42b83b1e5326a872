#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "app/log_ring.h"
#include "os/text.h"

namespace {

using app::LogRing;
using app::LogStream;

// A text that tells which line it is: its sequence number, then filler up to
// `size` bytes, so that a text from the wrong place or cut wrongly shows.
std::string numbered_text(std::uint64_t seq, std::size_t size) {
  std::string text = std::to_string(seq) + ":";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + seq % 26));
  text.resize(size);
  return text;
}

// One line as a test writes it: its stream and its text.
struct LogLine {
  LogStream stream;
  std::string_view text;
};

// Appends `lines` as one read's.
void append(LogRing& ring, std::span<const LogLine> lines, std::int64_t time_ms = 0) {
  app::LogLines batch;
  for (const LogLine& line : lines) batch.add(line.stream, line.text);
  ring.append(batch, time_ms);
}

TEST(LogRing, KeepsLinesInOrderWithTheirStreamAndTime) {
  LogRing ring;
  const LogLine first[] = {{LogStream::Stdout, "listening"}, {LogStream::Stderr, "warn"}};
  const LogLine second[] = {
      {LogStream::Stdout, ""}, {LogStream::Stderr, "<b>not markup</b>"}, {LogStream::Stdout, "x"}};
  append(ring, first, 1700000000123);
  append(ring, {}, 1700000000200);  // nothing: no entry, no number used
  append(ring, second, 1700000000456);

  const app::LogSlice all = ring.after(0);
  ASSERT_EQ(all.entries.size(), 5u);
  EXPECT_EQ(all.next, 5u);
  EXPECT_EQ(all.dropped, 0u);
  const struct {
    LogStream stream;
    std::int64_t time;
    const char* text;
  } want[] = {{LogStream::Stdout, 1700000000123, "listening"},
              {LogStream::Stderr, 1700000000123, "warn"},
              {LogStream::Stdout, 1700000000456, ""},
              {LogStream::Stderr, 1700000000456, "<b>not markup</b>"},
              {LogStream::Stdout, 1700000000456, "x"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all.entries[i].seq, i + 1);
    EXPECT_EQ(all.entries[i].stream, want[i].stream) << i;
    EXPECT_EQ(all.entries[i].time_ms, want[i].time) << i;
    EXPECT_EQ(all.entries[i].text, want[i].text) << i;
  }

  const app::LogSlice rest = ring.after(2);
  ASSERT_EQ(rest.entries.size(), 3u);
  EXPECT_EQ(rest.entries[0].seq, 3u);
  EXPECT_EQ(rest.next, 5u);
}

TEST(LogRing, EmptyRingAnswersNothingNewAndNothingDropped) {
  const LogRing ring;
  for (const std::uint64_t after : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
    const app::LogSlice slice = ring.after(after);
    EXPECT_TRUE(slice.entries.empty());
    EXPECT_EQ(slice.next, after);
    EXPECT_EQ(slice.dropped, 0u);
  }
}

// 12,000 lines through a ring of 5,000: the numbers go on across the wrap,
// and what is asked for after a number that has left counts what is lost.
TEST(LogRing, NumbersGoOnAcrossWrapAroundAndCountTheDropped) {
  LogRing ring;
  std::uint64_t seq = 0;
  std::vector<std::string> texts;
  std::vector<LogLine> batch;
  std::vector<LogStream> streams{LogStream::Stdout};  // by sequence number
  while (seq < 12000) {
    // Batches of 1 to 13 lines, so that the wrap falls inside a batch.
    const std::size_t n = std::min<std::uint64_t>(1 + seq % 13, 12000 - seq);
    texts.clear();
    for (std::size_t i = 0; i < n; ++i) texts.push_back(numbered_text(++seq, 20));
    batch.clear();
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back({n % 2 ? LogStream::Stdout : LogStream::Stderr, texts[i]});
      streams.push_back(batch.back().stream);
    }
    append(ring, batch);
  }
  EXPECT_EQ(ring.size(), LogRing::kMaxEntries);

  const struct {
    std::uint64_t after;
    std::uint64_t dropped;
    std::uint64_t first;  // 0: no entries
    std::uint64_t next;
  } cases[] = {
      {0, 7000, 7001, 12000}, {6999, 1, 7001, 12000},         {7000, 0, 7001, 12000},
      {9000, 0, 9001, 12000}, {11999, 0, 12000, 12000},       {12000, 0, 0, 12000},
      {50000, 0, 0, 50000},   {UINT64_MAX, 0, 0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    const app::LogSlice slice = ring.after(c.after);
    EXPECT_EQ(slice.dropped, c.dropped) << "after " << c.after;
    EXPECT_EQ(slice.next, c.next) << "after " << c.after;
    if (c.first == 0) {
      EXPECT_TRUE(slice.entries.empty()) << "after " << c.after;
      continue;
    }
    ASSERT_EQ(slice.entries.size(), 12000 - c.first + 1) << "after " << c.after;
    for (std::size_t i = 0; i < slice.entries.size(); ++i) {
      const std::uint64_t seq = c.first + i;
      ASSERT_EQ(slice.entries[i].seq, seq);
      ASSERT_EQ(slice.entries[i].text, numbered_text(seq, 20));
      ASSERT_EQ(slice.entries[i].stream, streams[seq]);
    }
  }
}

// A read that alone holds more than the bound: only its newest lines that
// fit are kept, and everything before them counts as dropped.
TEST(LogRing, ReadLargerThanTheBoundKeepsItsNewestLines) {
  const std::string mib(1u << 20, 'm');
  // After ten old lines of 200,000 bytes, which fit together.
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::uint64_t dropped;
    std::size_t old_kept;           // the newest of the old lines
    std::vector<std::size_t> kept;  // which of the read's lines
  } cases[] = {
      {"too many", {}, 10 + 7000, 0, {}},
      {"too long", {mib, mib, mib, "tail"}, 10 + 2, 0, {2, 3}},
      {"fits beside some old lines", {mib, "tail"}, 5, 5, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts = c.texts;
    std::vector<std::size_t> kept = c.kept;
    if (texts.empty()) {
      for (std::size_t i = 0; i < 12000; ++i) texts.push_back(numbered_text(i, 30));
      for (std::size_t i = 7000; i < 12000; ++i) kept.push_back(i);
    }
    LogRing ring;
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
      const std::string text = numbered_text(seq, 200000);
      const LogLine line{LogStream::Stdout, text};
      append(ring, {&line, 1});
    }
    std::vector<LogLine> lines;
    for (const std::string& text : texts) lines.push_back({LogStream::Stderr, text});
    append(ring, lines);

    const app::LogSlice slice = ring.after(0);
    EXPECT_EQ(slice.dropped, c.dropped);
    ASSERT_EQ(slice.entries.size(), c.old_kept + kept.size());
    for (std::size_t i = 0; i < c.old_kept; ++i) {
      ASSERT_EQ(slice.entries[i].text, numbered_text(11 - c.old_kept + i, 200000));
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(slice.entries[c.old_kept + i].seq, 11 + kept[i]);
      ASSERT_EQ(slice.entries[c.old_kept + i].text, texts[kept[i]]);
    }
    EXPECT_LE(ring.bytes(), LogRing::kMaxBytes);
  }
}

// Lines of every size, each size in a ring of its own, with enough lines to
// wrap the text storage more than twice: the bound holds after every line,
// the ring keeps as many of the newest as fit, and each text comes back
// whole (or cut to the longest that fits, at a character boundary).
TEST(LogRing, ByteBoundHoldsForLinesOfEverySize) {
  constexpr std::size_t kMax = LogRing::kMaxBytes;
  constexpr std::size_t kOverhead = LogRing::kEntryOverhead;
  // One 4-byte character after an "a": the cut at kMaxText falls inside a
  // character and must move back to its start.
  const auto emoji = [](std::uint64_t, std::size_t size) {
    std::string text = "a";
    while (text.size() < size) text += "\xF0\x9F\x98\x80";
    return text;
  };
  const struct {
    std::size_t size;
    std::function<std::string(std::uint64_t, std::size_t)> make;
    std::size_t kept_length;  // each text's length in the ring
    std::size_t kept_count;
  } cases[] = {
      {0, numbered_text, 0, 5000},
      {1, numbered_text, 1, 5000},
      {80, numbered_text, 80, 5000},
      // 5,000 entries of 387 bytes are 2,095,000 bytes with the overhead:
      // the last size at which the count decides.
      {387, numbered_text, 387, 5000},
      {388, numbered_text, 388, kMax / (388 + kOverhead)},
      {4095, numbered_text, 4095, kMax / (4095 + kOverhead)},
      {65536, numbered_text, 65536, kMax / (65536 + kOverhead)},
      {kMax / 2 - kOverhead, numbered_text, kMax / 2 - kOverhead, 2},
      {kMax / 2 - kOverhead + 1, numbered_text, kMax / 2 - kOverhead + 1, 1},
      {1u << 20, numbered_text, 1u << 20, 1},
      {LogRing::kMaxText, numbered_text, LogRing::kMaxText, 1},
      {LogRing::kMaxText + 1, numbered_text, LogRing::kMaxText, 1},
      {3u << 20, numbered_text, LogRing::kMaxText, 1},
      {LogRing::kMaxText + 3, emoji, LogRing::kMaxText - 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("lines of " + std::to_string(c.size) + " bytes");
    LogRing ring;
    const std::uint64_t lines =
        std::max<std::uint64_t>(2 * c.kept_count + 3, 3 * kMax / (c.size + kOverhead));
    for (std::uint64_t seq = 1; seq <= lines; ++seq) {
      const std::string text = c.make(seq, c.size);
      const LogLine line{LogStream::Stdout, text};
      append(ring, {&line, 1});
      ASSERT_LE(ring.bytes(), kMax) << "after line " << seq;
      ASSERT_LE(ring.size(), LogRing::kMaxEntries);
    }
    const app::LogSlice slice = ring.after(0);
    ASSERT_EQ(slice.entries.size(), c.kept_count);
    EXPECT_EQ(slice.dropped, lines - c.kept_count);
    EXPECT_EQ(ring.bytes(), c.kept_count * (c.kept_length + kOverhead));
    for (const app::LogEntry& entry : slice.entries) {
      const std::string whole = c.make(entry.seq, c.size);
      ASSERT_EQ(entry.text, whole.substr(0, c.kept_length)) << "entry " << entry.seq;
      ASSERT_TRUE(os::is_valid_utf8(entry.text)) << "entry " << entry.seq;
    }
  }
}

// Sizes mixed at random: a long line makes many short ones leave, short
// ones fill in behind it, and the texts wrap around the storage's end at
// every offset.
TEST(LogRing, MixedSizesStayWithinTheBoundAndIntact) {
  LogRing ring;
  std::mt19937 random(7);
  std::vector<std::size_t> sizes{0};  // by sequence number
  std::uint64_t seq = 0;
  std::vector<std::string> texts;
  std::vector<LogLine> batch;
  for (int round = 0; round < 3000; ++round) {
    texts.clear();
    batch.clear();
    const std::size_t n = 1 + random() % 8;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned pick = random() % 100;
      const std::size_t size = pick < 80   ? random() % 200
                               : pick < 98 ? random() % 20000
                                           : random() % (1u << 20);
      sizes.push_back(size);
      texts.push_back(numbered_text(++seq, size));
    }
    for (const std::string& text : texts) {
      batch.push_back({random() % 2 ? LogStream::Stdout : LogStream::Stderr, text});
    }
    append(ring, batch);
    ASSERT_LE(ring.bytes(), LogRing::kMaxBytes) << "round " << round;
  }
  const app::LogSlice slice = ring.after(0);
  ASSERT_FALSE(slice.entries.empty());
  EXPECT_EQ(slice.entries.back().seq, seq);
  EXPECT_EQ(slice.dropped + slice.entries.size(), seq);
  std::size_t bytes = 0;
  for (const app::LogEntry& entry : slice.entries) {
    ASSERT_EQ(entry.text, numbered_text(entry.seq, sizes[entry.seq])) << "entry " << entry.seq;
    bytes += entry.text.size() + LogRing::kEntryOverhead;
  }
  EXPECT_EQ(bytes, ring.bytes());
  // Kept newest first: the entry before the oldest would not have fit.
  const std::uint64_t before = slice.entries.front().seq - 1;
  if (before > 0 && slice.entries.size() < LogRing::kMaxEntries) {
    EXPECT_GT(bytes + sizes[before] + LogRing::kEntryOverhead, LogRing::kMaxBytes);
  }
}

// The relay's thread appends while the page's polls read, as in use: every
// poll continues exactly where the last one ended, counting as dropped what
// it could not get, and nothing is seen twice or out of order.
TEST(LogRing, ConcurrentAppendsAndPollsAgreeOnEveryNumber) {
  constexpr std::uint64_t kLines = 60000;
  LogRing ring;
  std::thread writer([&ring] {
    std::vector<std::string> texts;
    std::vector<LogLine> batch;
    std::uint64_t seq = 0;
    while (seq < kLines) {
      const std::uint64_t first = seq + 1;
      const std::uint64_t n = std::min<std::uint64_t>(1 + seq % 64, kLines - seq);
      texts.clear();
      for (std::uint64_t at = first; at < first + n; ++at) {
        texts.push_back(numbered_text(at, at % 300));
      }
      batch.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        batch.push_back({first % 2 ? LogStream::Stdout : LogStream::Stderr, texts[i]});
      }
      seq += n;
      append(ring, batch, static_cast<std::int64_t>(seq));
    }
  });

  std::uint64_t after = 0, seen = 0, dropped = 0;
  while (after < kLines) {
    const app::LogSlice slice = ring.after(after);
    ASSERT_LE(ring.bytes(), LogRing::kMaxBytes);
    dropped += slice.dropped;
    std::uint64_t expect = after + slice.dropped + 1;
    for (const app::LogEntry& entry : slice.entries) {
      ASSERT_EQ(entry.seq, expect++);
      ASSERT_EQ(entry.text, numbered_text(entry.seq, entry.seq % 300));
      ASSERT_GE(entry.time_ms, static_cast<std::int64_t>(entry.seq));
    }
    seen += slice.entries.size();
    ASSERT_EQ(slice.next, slice.entries.empty() ? after : slice.entries.back().seq);
    after = slice.next;
  }
  writer.join();
  EXPECT_EQ(seen + dropped, kLines);
}

}  // namespace
