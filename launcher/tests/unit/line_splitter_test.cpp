#include <gtest/gtest.h>

#include <vector>

#include "os/line_splitter.h"
#include "os/text.h"

namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  os::LineSplitter splitter;
  std::vector<std::string> lines;
  const os::LineSplitter::Emit emit = [&](std::string_view passed) {
    os::for_each_line(passed, [&](std::string_view line) { lines.emplace_back(line); });
  };
  for (const auto& chunk : chunks) splitter.feed(chunk, emit);
  splitter.finish(emit);
  return lines;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;  // as the reads return them
  std::vector<std::string> lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsAsTheReadsDeliver) {
  EXPECT_EQ(split(GetParam().chunks), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    testing::Values(
        SplitCase{"nothing", {}, {}}, SplitCase{"terminators_kept", {"a\nb\r\n"}, {"a\n", "b\r\n"}},
        SplitCase{"line_across_reads", {"hel", "lo\nwor", "ld\n"}, {"hello\n", "world\n"}},
        SplitCase{"last_piece_without_terminator", {"x\ntail"}, {"x\n", "tail"}},
        SplitCase{"empty_lines", {"\n\n"}, {"\n", "\n"}},
        // A carriage return ends a line only when the data at hand has no
        // line feed: progress output that redraws itself.
        SplitCase{"lone_cr_ends_a_line", {"10%\r20%\r"}, {"10%\r", "20%\r"}},
        SplitCase{"cr_before_lf_in_the_same_read", {"a\rb\n"}, {"a\rb\n"}},
        SplitCase{"crlf_split_across_reads", {"a\r", "\n"}, {"a\r", "\n"}},
        SplitCase{"cr_then_lf_line", {"p\rq", "r\n"}, {"p\r", "qr\n"}}),
    [](const auto& info) { return info.param.name; });

// The calls themselves: the whole lines of a read come in one, and a line
// that is joined to an earlier read's start, or ends with a carriage return,
// or is what the stream left, comes on its own.
TEST(LineSplitter, PassesTheWholeLinesOfAReadAtOnce) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> calls;
  } cases[] = {
      {"whole lines", {"a\nb\r\nc\n"}, {"a\nb\r\nc\n"}},
      {"then a line across reads", {"a\nb\nc", "d\ne\n"}, {"a\nb\n", "cd\n", "e\n"}},
      {"then progress and a tail", {"a\nb\rc"}, {"a\n", "b\r", "c"}},
      {"carriage returns inside a line", {"1%\r2%\rdone\nx\n"}, {"1%\r2%\rdone\nx\n"}},
  };
  for (const auto& c : cases) {
    os::LineSplitter splitter;
    std::vector<std::string> calls;
    const auto record = [&](std::string_view passed) { calls.emplace_back(passed); };
    for (const std::string& chunk : c.chunks) splitter.feed(chunk, record);
    splitter.finish(record);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(LineSplitter, NoLineExceedsTheLimit) {
  const std::size_t max = os::LineSplitter::kMaxLine;
  // 3 MiB and a bit before a line feed, in reads of 64 KiB and in one read.
  const std::string stream(3 * max + 10, 'x');
  for (const std::size_t read_size : {std::size_t{65536}, stream.size() + 1}) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
      chunks.push_back(stream.substr(at, read_size));
    }
    chunks.back() += "\n";
    const auto lines = split(chunks);
    ASSERT_EQ(lines.size(), 4u) << read_size;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].size(), max);
    EXPECT_EQ(lines[3], std::string(10, 'x') + "\n");
  }
}

TEST(LineSplitter, LineOfExactlyTheLimitStaysWhole) {
  const std::string line(os::LineSplitter::kMaxLine - 1, 'y');
  const auto lines = split({line, "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line + "\n");
  EXPECT_EQ(lines[1], "next\n");
}

// A long line with `bytes` placed so that they start `before_cut` bytes
// before the first cut: a character there must arrive whole in one piece.
struct CutCase {
  const char* name;
  std::string bytes;
  std::size_t before_cut;
  std::size_t first_piece;  // kMaxLine minus this
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LineSplitterCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(LineSplitterCutTest, CutFallsOnACharacterBoundary) {
  const std::size_t max = os::LineSplitter::kMaxLine;
  const CutCase& c = GetParam();
  const std::string line =
      std::string(max - c.before_cut, 'M') + c.bytes + std::string(100, 'M') + "\n";
  // In one read, and in reads that end inside the character.
  for (const std::size_t read_size : {line.size(), max - 1, std::size_t{4096}}) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < line.size(); at += read_size) {
      chunks.push_back(line.substr(at, read_size));
    }
    const auto pieces = split(chunks);
    ASSERT_EQ(pieces.size(), 2u) << read_size;
    EXPECT_EQ(pieces[0].size(), max - c.first_piece) << read_size;
    EXPECT_EQ(os::utf8_lossy(pieces[0]) + os::utf8_lossy(pieces[1]), os::utf8_lossy(line))
        << read_size;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterCutTest,
    testing::Values(CutCase{"two_bytes_straddling", "\xC3\xA9", 1, 1},
                    CutCase{"two_bytes_ending_at_the_cut", "\xC3\xA9", 2, 0},
                    CutCase{"three_bytes_one_before", "\xE2\x82\xAC", 1, 1},
                    CutCase{"three_bytes_two_before", "\xE2\x82\xAC", 2, 2},
                    CutCase{"four_bytes_one_before", "\xF0\x9F\x98\x80", 1, 1},
                    CutCase{"four_bytes_three_before", "\xF0\x9F\x98\x80", 3, 3},
                    // Bytes that are no character's start are cut where they stand
                    // and still become U+FFFD.
                    CutCase{"invalid_byte_at_the_cut", "\xFF", 1, 0},
                    CutCase{"lead_with_a_bad_second_byte", "\xE0\x80\x80", 2, 0},
                    CutCase{"surrogate_start", "\xED\xA0\x80", 2, 0},
                    CutCase{"stray_continuation_bytes", "\x80\x80\x80\x80", 2, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
