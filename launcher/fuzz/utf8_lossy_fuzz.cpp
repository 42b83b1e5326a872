// Lossy UTF-8 repair against a decoder written here from the definitions:
// well-formed sequences by the code point they encode, and the "maximal
// subpart" of an ill-formed one as the longest prefix of some well-formed
// sequence. The repair must equal this reference exactly, so its output is
// valid UTF-8 and valid input passes unchanged; appending must equal the
// returned string, and the UTF-16 conversions must agree with the repair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "utf8_lossy property broken: %s\n", what);
  std::abort();
}

// The sequence length a lead byte announces; 0 when no sequence starts so.
std::size_t announced_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_scalar_of_length(std::uint32_t c, std::size_t length) {
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  return c >= kLeast[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Whether `prefix` (continuation bytes after its lead) starts some
// well-formed sequence. Completing it gives a range of code points, lowest
// with all-0x80 completion and highest with all-0xBF; the prefix is good when
// that range meets the scalar values the announced length may encode.
bool starts_well_formed(std::string_view prefix) {
  const std::size_t length = announced_length(static_cast<std::uint8_t>(prefix[0]));
  if (length < 2 || prefix.size() > length) return false;
  std::uint32_t low = static_cast<std::uint8_t>(prefix[0]) & (0x7F >> length);
  for (std::size_t k = 1; k < prefix.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(prefix[k]);
    if ((b & 0xC0) != 0x80) return false;
    low = low << 6 | (b & 0x3F);
  }
  std::uint32_t high = low;
  for (std::size_t k = prefix.size(); k < length; ++k) low <<= 6, high = high << 6 | 0x3F;
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto meets = [&](std::uint32_t from, std::uint32_t to) {
    return low <= to && high >= from;
  };
  return meets(kLeast[length], 0xD7FF) ||
         meets(std::max<std::uint32_t>(kLeast[length], 0xE000), 0x10FFFF);
}

// The length of the well-formed sequence at the start of `s`, or 0.
std::size_t well_formed_length(std::string_view s) {
  const std::size_t length = announced_length(static_cast<std::uint8_t>(s[0]));
  if (length == 0 || s.size() < length) return 0;
  std::uint32_t c = static_cast<std::uint8_t>(s[0]) & (length == 1 ? 0x7F : 0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<std::uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = c << 6 | (b & 0x3F);
  }
  return is_scalar_of_length(c, length) ? length : 0;
}

bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = well_formed_length(s.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string reference_lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (const std::size_t length = well_formed_length(rest)) {
      out.append(rest.substr(0, length));
      i += length;
      continue;
    }
    std::size_t subpart = 1;
    for (std::size_t k = 2; k <= std::min<std::size_t>(3, rest.size()); ++k) {
      if (starts_well_formed(rest.substr(0, k))) subpart = k;
    }
    out += "\xEF\xBF\xBD";
    i += subpart;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const bool valid = reference_valid(input);
  if (os::is_valid_utf8(input) != valid) fail("is_valid_utf8 disagrees with the reference");

  const std::string repaired = os::utf8_lossy(input);
  if (!reference_valid(repaired) || !os::is_valid_utf8(repaired)) fail("output is not valid UTF-8");
  if (valid && repaired != input) fail("valid input was changed");
  if (repaired != reference_lossy(input)) fail("repair differs from the maximal-subpart reference");

  // Appending, to nothing, to text, and into spare capacity.
  for (std::string_view before : {std::string_view(), std::string_view("x\xC3")}) {
    std::string out(before);
    out.reserve(before.size() + size + 64);
    os::append_utf8_lossy(out, input);
    if (out.substr(0, before.size()) != before || out.substr(before.size()) != repaired) {
      fail("appending differs from the returned string");
    }
  }

  if (os::utf16_to_utf8(os::utf8_to_utf16(input)) != repaired) {
    fail("UTF-16 and back differs from the repair");
  }
  return 0;
}
