/*
 * Checks on Windows that error codes become one-line system messages with their number, and that
 * wide paths become UTF-8 with unpaired surrogates replaced.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "os/text.h"

namespace {

TEST(OsErrorText, IsTheSystemMessageOnOneLineWithTheCode) {
  // The wording depends on the system's language, so only its shape is checked: the part before
  // the suffix must not be empty, break the line or be the fallback text.
  for (const int code :
       {int{ERROR_FILE_NOT_FOUND}, int{ERROR_ACCESS_DENIED}, int{WSAECONNREFUSED}}) {
    const std::string text = os::os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    // Fatal because a text shorter than the suffix would make the length below wrap around.
    ASSERT_TRUE(text.ends_with(suffix)) << text;
    const std::string message = text.substr(0, text.size() - suffix.size());
    EXPECT_FALSE(message.empty()) << code;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message, "Unknown error") << code;
  }
  // A code with the customer bit set has no system message.
  EXPECT_EQ(os::os_error_text(0x20001234), "Unknown error (os error 536875572)");
}

TEST(PathText, IsUtf8WithBrokenSurrogatesReplaced) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // D800 between letters gives one replacement; DC00 before D800 is no pair and gives two.
  const std::pair<std::wstring, std::string> cases[] = {
      {L"C:\\Users\\caf\u00e9\\a b", "C:\\Users\\caf\xC3\xA9\\a b"},
      {L"C:\\\U0001F989", "C:\\\xF0\x9F\xA6\x89"},
      {std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b", "C:\\a" + R + "b"},
      {std::wstring(L"C:\\") + wchar_t(0xDC00) + wchar_t(0xD800), "C:\\" + R + R},
  };
  for (const auto& [wide, utf8] : cases) {
    EXPECT_EQ(os::path_text(wide), utf8);
    // The runner turns arguments back into UTF-16: the same text goes there.
    EXPECT_EQ(os::path_arg(wide), utf8);
  }
}

}  // namespace
