/*
 * Checks the conversions and the quoting of text in os/text.h, mostly through tables that pair an
 * input with the exact bytes expected. Two parameterized suites share one row type, one for UTF-8
 * repair and one for the quoted diagnostic form, while the UTF-16 conversions loop over tables of
 * their own. Repair is also run over generated texts of many lengths. Invalid input is expected to
 * come out as U+FFFD, except in the diagnostic form, which shows the bad bytes as hex.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "os/text.h"

namespace {

struct TextCase {
  // Also becomes the test's name, so it has to be unique within its suite and made of letters,
  // digits and underscores.
  const char* name;
  // A std::string rather than a C string, so that the rows with a NUL inside keep all three bytes.
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; raw and invalid bytes then stay out of the test listing.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Utf8LossyTest : public testing::TestWithParam<TextCase> {};

TEST_P(Utf8LossyTest, RepairsEachInvalidSubpartWithOneReplacement) {
  EXPECT_EQ(os::utf8_lossy(GetParam().input), GetParam().expected);
  EXPECT_TRUE(os::is_valid_utf8(os::utf8_lossy(GetParam().input)));
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A sequence cut short counts as one bad part, so E2 9C gives one U+FFFD. After E0 the next byte
// must be A0 to BF, so in E0 80 AF no two bytes belong together and each gets its own, three in
// all. Literals are split before a "b" or an "A" because a hex escape would take that letter as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LossyTest,
    testing::Values(TextCase{"empty", "", ""}, TextCase{"ascii", "listening\n", "listening\n"},
                    TextCase{"valid_multibyte", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\xA6\x89",
                             "\xC3\xA9\xE2\x9C\x93\xF0\x9F\xA6\x89"},
                    TextCase{"lone_continuation",
                             "a\x80"
                             "b",
                             "a" + R + "b"},
                    TextCase{"truncated_at_end", "ok\xE2\x9C", "ok" + R},
                    // A truncated sequence is one replacement, and the byte that cut it
                    // short is kept.
                    TextCase{"truncated_then_ascii",
                             "\xE2\x9C"
                             "A",
                             R + "A"},
                    TextCase{"overlong_slash", "\xC0\xAF", R + R},
                    TextCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
                    TextCase{"surrogate", "\xED\xA0\x80", R + R + R},
                    TextCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                    TextCase{"invalid_lead_bytes", "\xFE\xFF", R + R},
                    TextCase{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

// The repair goes a word and 32 bytes at a time: texts of every length up to
// past two such steps, with a bad byte and with a valid character at every
// place, each passed as the start of a longer buffer whose next byte is not
// ASCII, so that a read past the end would show.
TEST(Utf8Lossy, EveryLengthAndPlaceAcrossTheWordsItIsReadIn) {
  // 70 is two 32-byte steps and 6 bytes more, so a bad place can fall in a step, on its edge or in
  // the rest.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string ascii(n, ' ');
    for (std::size_t i = 0; i < n; ++i) ascii[i] = static_cast<char>('a' + i % 26);
    const auto repaired = [](const std::string& text) {
      // The view leaves out the added FF; reading it would put an extra U+FFFD at the end.
      const std::string buffer = text + "\xFF";
      return os::utf8_lossy(std::string_view(buffer).substr(0, text.size()));
    };
    ASSERT_EQ(repaired(ascii), ascii) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string bad = ascii, valid = ascii;
      bad[at] = '\xFF';
      // One letter gives way to two bytes, so this text is n + 1 bytes long, and the character
      // straddles each step's edge at some place.
      valid.replace(at, 1, "\xC3\xA9");
      ASSERT_EQ(repaired(bad), ascii.substr(0, at) + R + ascii.substr(at + 1)) << n << " " << at;
      ASSERT_EQ(repaired(valid), valid) << n << " " << at;
    }
  }
}

class DiagnosticFormTest : public testing::TestWithParam<TextCase> {};

TEST_P(DiagnosticFormTest, QuotesAndEscapes) {
  EXPECT_EQ(os::diagnostic_form(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticFormTest,
    testing::Values(TextCase{"plain", "/home/a b/plugins", "\"/home/a b/plugins\""},
                    TextCase{"quote_and_backslash", "C:\\Users\\\"x\"",
                             "\"C:\\\\Users\\\\\\\"x\\\"\""},
                    TextCase{"line_breaks_cannot_fake_a_line", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
                    TextCase{"other_controls", "\x01\x1B\x7F", "\"\\u{1}\\u{1b}\\u{7f}\""},
                    TextCase{"c1_control", "\xC2\x85", "\"\\u{85}\""},
                    TextCase{"non_ascii_kept", "Ünïcødé 🦉", "\"Ünïcødé 🦉\""},
                    TextCase{"invalid_bytes_as_hex", "a\xFF\xC3", "\"a\\xff\\xc3\""},
                    TextCase{"nul", std::string("a\0b", 3), "\"a\\0b\""}),
    [](const auto& info) { return info.param.name; });

TEST(Utf16ToUtf8, EncodesPairsAndReplacesUnpairedSurrogates) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"C:\\a b", "C:\\a b"},
      {u"caf\u00e9 \u2713", "caf\xC3\xA9 \xE2\x9C\x93"},
      {u"\U0001F989", "\xF0\x9F\xA6\x89"},
      {{u'a', char16_t(0xD800), u'b'}, "a" + R + "b"},
      {{char16_t(0xDC00), char16_t(0xD800)}, R + R},  // a pair only in the wrong order
      {{u'x', char16_t(0xD83D)}, "x" + R},            // cut short at the end
      {{u'\0', u'z'}, std::string("\0z", 2)},
  };
  for (const auto& [utf16, utf8] : cases) EXPECT_EQ(os::utf16_to_utf8(utf16), utf8) << utf8;
}

TEST(Utf8ToUtf16, DecodesAndRepairsAsUtf8LossyDoes) {
  // The bad inputs repeat rows of the lossy table, with the same number of replacements: one for
  // the cut E2 9C, three for ED A0 80.
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"caf\xC3\xA9 \xE2\x9C\x93", u"caf\u00e9 \u2713"},
      {"\xF0\x9F\xA6\x89", u"\U0001F989"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE2\x9C"
       "A",
       u"\uFFFDA"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is no character
  };
  for (const auto& [utf8, utf16] : cases) EXPECT_EQ(os::utf8_to_utf16(utf8), utf16) << utf8;
}

}  // namespace
