#include "os/text.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/byte_pieces.h"

namespace os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
// invalid; `*consumed` then holds the length of the maximal invalid subpart
// (at least 1), following the W3C/Unicode substitution practice.
// Inlined into the repair, which calls it for every byte that is not ASCII.
[[gnu::always_inline]] inline std::size_t valid_sequence_length(std::string_view s,
                                                                std::size_t* consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }

  for (std::size_t i = 1; i <= need; ++i) {
    const bool in_range = i < s.size() && (i == 1 ? (byte(i) >= lo && byte(i) <= hi)
                                                  : (byte(i) >= 0x80 && byte(i) <= 0xBF));
    if (!in_range) {
      *consumed = i;
      return 0;
    }
  }
  return need + 1;
}

// How many bytes of a word, in memory order, come before its first one with
// the high bit set; `high` is the word's high bits, not all clear.
std::size_t ascii_before(std::uint64_t high) {
  return static_cast<std::size_t>(std::endian::native == std::endian::little
                                      ? std::countr_zero(high)
                                      : std::countl_zero(high)) /
         8;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

// One pass that copies as it goes: text is mostly ASCII, which is copied
// 32 bytes at a time (then 8, then one) as it is checked, the high bits of
// each 16 taken as a mask in one instruction; a piece that holds another
// byte is written whole all the same, and the output moves on only past the
// ASCII bytes before it, the mask's trailing zeros. Then every byte that is
// not ASCII, up to the next that is, goes through the check of its
// sequence, without a return to the pieces in between. Writing whole pieces
// needs `to` to have room beyond what is kept, which the 3 bytes allowed
// per input byte give.
std::size_t write_utf8_lossy(char* to, std::string_view bytes) {
  const char* const from = bytes.data();
  const std::size_t n = bytes.size();
  char* out = to;
  std::size_t i = 0;
  while (i < n) {
    if (i + 32 <= n) {
      const auto first = load<Bytes16>(from + i), second = load<Bytes16>(from + i + 16);
      store(out, first);
      store(out + 16, second);
      const std::uint32_t high = high_mask(first) | high_mask(second) << 16;
      if (high == 0) {
        i += 32;
        out += 32;
        continue;
      }
      const auto ascii = static_cast<std::size_t>(std::countr_zero(high));
      i += ascii;
      out += ascii;
    } else if (i + 8 <= n) {
      const auto word = load<std::uint64_t>(from + i);
      store(out, word);
      const std::uint64_t high = word & kHighBits;
      if (high == 0) {
        i += 8;
        out += 8;
        continue;
      }
      const std::size_t ascii = ascii_before(high);
      i += ascii;
      out += ascii;
    } else {
      // The last few bytes, one at a time while they are ASCII.
      while (i < n && static_cast<std::uint8_t>(from[i]) < 0x80) *out++ = from[i++];
      if (i == n) break;
    }
    do {
      std::size_t bad = 0;
      const std::size_t len = valid_sequence_length({from + i, n - i}, &bad);
      if (len != 0) {
        for (std::size_t k = 0; k < len; ++k) out[k] = from[i + k];
        out += len;
        i += len;
      } else {
        std::memcpy(out, kReplacement.data(), kReplacement.size());
        out += kReplacement.size();
        i += bad;
      }
    } while (i < n && static_cast<std::uint8_t>(from[i]) >= 0x80);
  }
  return static_cast<std::size_t>(out - to);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + kLossyGrowth * bytes.size());
  out.resize(at + write_utf8_lossy(out.data() + at, bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t len = valid_sequence_length(bytes.substr(i), &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The increment of `i` consumes the low
      // half, so the loop does not meet it again as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  // After the repair the lead byte alone tells the length, and the continuation bytes are sure to
  // be there.
  const std::string valid = utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead: for E2 82 AC the mask is 0x0F, and the
    // value grows from 0x2 to 0x82 to 0x20AC.
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    i += len;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Taking off 0x10000 leaves twenty bits, ten for each half.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string diagnostic_form(std::string_view name) {
  std::string out = "\"";
  char hex[16];
  for (std::size_t i = 0; i < name.size();) {
    std::size_t bad = 0;
    const std::size_t len = valid_sequence_length(name.substr(i), &bad);
    if (len == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<std::uint8_t>(name[i + k]));
        out += hex;
      }
      i += bad;
      continue;
    }
    const auto c = static_cast<std::uint8_t>(name[i]);
    if (len == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (len == 2 && c == 0xC2 && static_cast<std::uint8_t>(name[i + 1]) < 0xA0) {
      // C1 control characters (U+0080..U+009F) are as invisible as C0 ones.
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<std::uint8_t>(name[i + 1]));
      out += hex;
    } else {
      out.append(name, i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace os
