// The Brotli expansion behind brotli_expand, in a header of its own so that
// the fuzzing build checks this very code with corrupt data, including what
// `out` holds after a failure, which brotli_expand's result does not show.
#pragma once

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace shell {

// Sets `out` to the expansion of `data` and returns nothing, or returns why
// it failed: truncated or corrupt input, or output beyond `max_size`. Even
// after a failure `out` holds no more than `max_size` bytes.
inline std::optional<std::string> expand_brotli_into(std::span<const std::uint8_t> data,
                                                     std::size_t max_size, std::string& out) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return "out of memory";

  out.clear();
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t chunk[16384];
  for (;;) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - available_out;
    if (out.size() + produced > max_size) return "expanded data is too large";
    out.append(reinterpret_cast<const char*>(chunk), produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return "trailing bytes after the compressed data";
        return std::nullopt;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return "compressed data is truncated";
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::string("corrupt compressed data: ") +
               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()));
    }
  }
}

}  // namespace shell
