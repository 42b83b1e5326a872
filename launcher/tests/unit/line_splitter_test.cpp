#include <gtest/gtest.h>

#include <vector>

#include "os/line_splitter.h"

namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  os::LineSplitter splitter;
  std::vector<std::string> lines;
  const os::LineSplitter::Emit emit = [&](std::string_view line) { lines.emplace_back(line); };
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

}  // namespace
