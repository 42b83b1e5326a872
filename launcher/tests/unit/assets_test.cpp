/*
 * Checks the assets and window icon built into the application manifest, and the Brotli expander.
 * Files found under FRONTEND_DIR are the reference for the asset table, compared by content and
 * then by the set of keys. The expander gets data that the test compresses itself, first intact
 * and then damaged.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/manifest.h"
#include "shell/assets.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so the buffer
  // is cut to it afterwards.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(AssetTable, EveryFrontEndFileRoundTripsUnderItsKey) {
  std::set<std::string> keys_on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(FRONTEND_DIR)) {
    if (!entry.is_regular_file()) continue;
    // A file `js/a.js` below FRONTEND_DIR gives "/js/a.js"; generic_string() keeps forward slashes
    // on every platform.
    const std::string key = "/" + fs::relative(entry.path(), FRONTEND_DIR).generic_string();
    keys_on_disk.insert(key);
    const auto expanded = app::app_manifest.assets.get(key);
    ASSERT_TRUE(expanded.has_value()) << key;
    EXPECT_EQ(*expanded, read_file(entry.path())) << key;
  }
  std::set<std::string> keys_in_table;
  for (const auto& asset : app::app_manifest.assets.entries()) keys_in_table.emplace(asset.key);
  // Comparing whole sets also catches a table entry whose file is gone, which the loop over the
  // disk cannot see.
  EXPECT_EQ(keys_in_table, keys_on_disk);
  EXPECT_TRUE(keys_in_table.contains("/index.html"));
  EXPECT_TRUE(keys_in_table.contains("/main.ts"));
}

TEST(AssetTable, LookupIsByExactKey) {
  const auto& assets = app::app_manifest.assets;
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "/missing.js", "", "/"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(BrotliExpand, CorruptDataIsAFailureNotACrash) {
  const std::string original(100000, 'x');
  auto good = compress(original);
  ASSERT_EQ(shell::brotli_expand(good).value(), original);

  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  for (const auto& [name, data] :
       {std::pair{"empty", std::vector<std::uint8_t>{}}, std::pair{"truncated", truncated},
        std::pair{"trailing", trailing}, std::pair{"garbage", garbage}}) {
    EXPECT_FALSE(shell::brotli_expand(data).has_value()) << name;
  }
  // The same data expanded above, but its 100000 bytes exceed the limit of 1000.
  EXPECT_FALSE(shell::brotli_expand(good, /*max_size=*/1000).has_value()) << "size limit";
}

TEST(WindowIcon, IsThirtyTwoSquareRgbaWithTransparentCorners) {
  const auto& m = app::app_manifest;
  ASSERT_EQ(m.icon_width, 32);
  ASSERT_EQ(m.icon_height, 32);
  ASSERT_EQ(m.window_icon_rgba.size(), 4096u);
  EXPECT_EQ(m.window_icon_rgba[3], 0) << "top-left corner is transparent";
  // Row 16, column 16 is pixel 528; at four bytes each its alpha is byte 2115 of the 4096.
  EXPECT_EQ(m.window_icon_rgba[(16 * 32 + 16) * 4 + 3], 255) << "centre is opaque";
}

}  // namespace
