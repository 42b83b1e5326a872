/*
 * Looks embedded files up by exact key and expands them on each request, keeping no expanded copy.
 * The policy and the MIME type are found separately, without expanding anything.
 */
#include "shell/assets.h"

#include "shell/brotli_expansion.h"
#include "shell/manifest.h"

namespace shell {

std::expected<std::string, std::string> brotli_expand(std::span<const std::uint8_t> data,
                                                      std::size_t max_size) {
  std::string out;
  // On an error, whatever was already written to out is dropped with it.
  if (auto error = expand_brotli_into(data, max_size, out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const EmbeddedAsset& entry : entries_) {
    if (entry.key != key) continue;
    auto expanded = brotli_expand(entry.data);
    // The default limit applies, 64 << 20 or 67108864 bytes. An entry that fails to expand looks
    // to the caller just like a missing key.
    if (!expanded) return std::nullopt;
    return std::move(*expanded);
  }
  return std::nullopt;
}

std::string_view AssetTable::policy(std::string_view key) const {
  for (const EmbeddedAsset& entry : entries_) {
    if (entry.key == key) return entry.policy;
  }
  return {};
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},      {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".ts", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : kTypes) {
    // The match is case-sensitive and on the end of the key: "app.min.js" gives text/javascript,
    // "A.PNG" falls through to the default.
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
