// Brotli expansion of corrupt data: a failure with a reason, never a crash,
// never more output than the limit, and a limit that is exact.
//
// Input: byte 0 picks the limit and the mode, the rest is the payload. In
// raw mode the payload itself is expanded. Otherwise the payload is
// compressed first (so that the fuzzer reaches deep into valid streams) and
// then damaged as byte 1 says: left whole, truncated, given a trailing byte,
// or with one byte changed.
#include <brotli/encode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/brotli_expansion.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "brotli_expand property broken: %s\n", what);
  std::abort();
}

struct Outcome {
  std::optional<std::string> error;
  std::string out;
};

Outcome expand(std::span<const std::uint8_t> data, std::size_t max_size) {
  Outcome outcome;
  outcome.error = shell::expand_brotli_into(data, max_size, outcome.out);
  if (outcome.out.size() > max_size) fail("more output than the limit");
  if (outcome.error && outcome.error->empty()) fail("a failure without a reason");
  return outcome;
}

// Expands under `max_size`, then checks that the limit is exact: a result
// that fits passes with the limit at its size and fails one byte below.
Outcome expand_and_check_limit(std::span<const std::uint8_t> data, std::size_t max_size) {
  Outcome outcome = expand(data, max_size);
  if (outcome.error) return outcome;
  const std::size_t size = outcome.out.size();
  const Outcome at_size = expand(data, size);
  if (at_size.error || at_size.out != outcome.out) fail("fails with the limit at its own size");
  if (size > 0 && !expand(data, size - 1).error) fail("succeeds with the limit one byte short");
  return outcome;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> payload, int quality, int window) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(payload.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, payload.size(), payload.data(),
                             &size, out.data())) {
    fail("the encoder failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t control = data[0], damage = data[1];
  static constexpr std::size_t kLimits[] = {0, 1, 100, 16384, 16385, 1u << 20};
  const std::size_t max_size = kLimits[control % 6];
  const std::span<const std::uint8_t> payload(data + 2, size - 2);

  if (control / 6 % 2 == 0) {
    expand_and_check_limit(payload, max_size);
    return 0;
  }

  std::vector<std::uint8_t> stream =
      compress(payload, control / 12 % 10, BROTLI_MIN_WINDOW_BITS + damage % 15);
  const std::size_t at = (damage >> 4) * stream.size() / 16;
  switch (damage % 4) {
    case 0: {
      const Outcome whole = expand_and_check_limit(stream, 1u << 20);
      if (whole.error || whole.out != std::string(payload.begin(), payload.end())) {
        fail("an undamaged stream does not give back its data");
      }
      return 0;
    }
    case 1:
      stream.resize(at);
      if (!expand_and_check_limit(stream, max_size).error) fail("a truncated stream expands");
      return 0;
    case 2:
      stream.push_back(damage);
      if (!expand_and_check_limit(stream, max_size).error) fail("a trailing byte is accepted");
      return 0;
    default:
      if (!stream.empty()) stream[std::min(at, stream.size() - 1)] ^= 1u << (damage >> 1) % 8;
      expand_and_check_limit(stream, max_size);
      return 0;
  }
}
