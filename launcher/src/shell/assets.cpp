#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

#include "shell/manifest.h"

namespace shell {

std::expected<std::string, std::string> brotli_expand(std::span<const std::uint8_t> data,
                                                       std::size_t max_size) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("out of memory");

  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t chunk[16384];
  for (;;) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - available_out;
    if (out.size() + produced > max_size) return std::unexpected("expanded data is too large");
    out.append(reinterpret_cast<const char*>(chunk), produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected("trailing bytes after the compressed data");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("compressed data is truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("corrupt compressed data: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const EmbeddedAsset& entry : entries_) {
    if (entry.key != key) continue;
    auto expanded = brotli_expand(entry.data);
    if (!expanded) return std::nullopt;
    return std::move(*expanded);
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".ts", "text/javascript"},    {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
