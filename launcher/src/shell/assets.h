// Expansion of the Brotli-compressed front-end files.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace shell {

// Expands Brotli data. Truncated or corrupt input, and output beyond
// `max_size`, are failures, never a crash.
std::expected<std::string, std::string> brotli_expand(std::span<const std::uint8_t> data,
                                                      std::size_t max_size = 64u << 20);

// The MIME type a page request for `key` is answered with.
std::string_view mime_type_for(std::string_view key);

}  // namespace shell
