// The diagnostic form of a name: one line in double quotes, valid UTF-8, no
// raw control character (C0, DEL or C1), and a form that gives back exactly
// the name it came from, read by the parser below, so that two names never
// share a form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "os/text.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view form) {
  std::fprintf(stderr, "diagnostic_form property broken: %s\nform: %.*s\n", what,
               static_cast<int>(form.size()), form.data());
  std::abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Only control characters are written as \u{...}; anything wider is a fault.
    out += '?';
  }
}

// The name a form stands for; nothing when the text is not a form.
std::optional<std::string> parse(std::string_view form) {
  if (form.size() < 2 || form.front() != '"' || form.back() != '"') return std::nullopt;
  const std::string_view body = form.substr(1, form.size() - 2);
  std::string name;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') return std::nullopt;
    if (body[i] != '\\') {
      name += body[i];
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '"':
        name += '"';
        break;
      case '\\':
        name += '\\';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 't':
        name += '\t';
        break;
      case '0':
        name += '\0';
        break;
      case 'x': {
        if (i + 2 >= body.size()) return std::nullopt;
        const int high = hex_digit(body[i + 1]), low = hex_digit(body[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name += static_cast<char>(high << 4 | low);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= body.size() || body[i + 1] != '{') return std::nullopt;
        std::uint32_t c = 0;
        std::size_t k = i + 2;
        for (; k < body.size() && body[k] != '}'; ++k) {
          const int digit = hex_digit(body[k]);
          if (digit < 0 || c > 0xFFFF) return std::nullopt;
          c = c << 4 | static_cast<std::uint32_t>(digit);
        }
        if (k == body.size() || k == i + 2) return std::nullopt;
        append_utf8(name, c);
        i = k;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string form = os::diagnostic_form(name);

  if (!os::is_valid_utf8(form)) fail("not valid UTF-8", form);
  for (std::size_t i = 0; i < form.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(form[i]);
    if (byte < 0x20 || byte == 0x7F) fail("a raw C0 control character or DEL", form);
    // In valid UTF-8, C2 followed by 80..9F is a C1 control character.
    if (byte == 0xC2 && i + 1 < form.size() && static_cast<std::uint8_t>(form[i + 1]) < 0xA0) {
      fail("a raw C1 control character", form);
    }
  }
  const std::optional<std::string> parsed = parse(form);
  if (!parsed) fail("not in the form's own syntax", form);
  if (*parsed != name) fail("does not give back the name", form);
  return 0;
}
