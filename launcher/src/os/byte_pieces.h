// Text taken as pieces of 8 and 16 bytes, so that a copy can check many
// bytes for ASCII at once: the relay's copy of a line and the UTF-8 repair
// go through a flooding backend's output this way.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace os {

// The high bit of each byte of a word: set for a byte that is not ASCII.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Sixteen bytes as one value: GCC and Clang load, combine and store it with
// one vector instruction each (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// A piece read from or written to memory that need not be aligned.
template <class T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void store(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// A bit for each of the sixteen bytes, the first byte's the lowest, set when
// the byte is not ASCII: one instruction on x86-64.
inline std::uint32_t high_mask(Bytes16 piece) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(std::bit_cast<__m128i>(piece)));
#else
  std::uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) mask |= static_cast<std::uint32_t>(piece[k] >> 7) << k;
  return mask;
#endif
}

}  // namespace os
