// Build-time generator of the launcher's embedded files: every file of the
// front-end directory, Brotli-compressed, and the default window icon as raw
// RGBA pixels taken from the icon file. Each page (.html) gets its content
// security policy, which allows exactly its own inline script and style by
// their SHA-256 hashes; the policies are also written to POLICY_DIR as
// KEY.csp, for the page's own tests.
//
//   gen_embedded OUT.cpp OUT.h ICON.ico FRONTEND_DIR POLICY_DIR
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "gen_embedded: %s\n", message.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), data.data(), &size, out.data())) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// SHA-256 (FIPS 180-4) of `data`.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        w[i] = (w[i] << 8) | static_cast<std::uint8_t>(message[block + 4 * i + j]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 32; ++i)
    digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t v =
        (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// The hash sources of every `<TAG>...</TAG>` element of `page`, in order:
// " 'sha256-...'" each, or " 'none'" when it has none. An element of the
// kind with attributes (a script from a file, a typed style) would be
// blocked by the policy; it fails the build instead.
std::string hash_sources(const std::string& page, const std::string& tag, const std::string& key) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  std::string sources;
  for (std::size_t at = page.find("<" + tag); at != std::string::npos;
       at = page.find("<" + tag, at + 1)) {
    const char next = at + tag.size() + 1 < page.size() ? page[at + tag.size() + 1] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '/') continue;
    if (page.compare(at, open.size(), open) != 0) {
      fail(key + ": a <" + tag + "> with attributes is blocked by the page policy");
    }
    const std::size_t begin = at + open.size();
    const std::size_t end = page.find(close, begin);
    if (end == std::string::npos) fail(key + ": <" + tag + "> without its end tag");
    const auto digest = sha256(std::string_view(page).substr(begin, end - begin));
    sources += " 'sha256-" + base64(digest) + "'";
    at = end;
  }
  return sources.empty() ? " 'none'" : sources;
}

// The page may run and style only what it carries itself, fetch nothing,
// be framed by nobody and send no form anywhere.
std::string page_policy(const std::vector<std::uint8_t>& bytes, const std::string& key) {
  const std::string page(bytes.begin(), bytes.end());
  return "default-src 'none'; script-src" + hash_sources(page, "script", key) + "; style-src" +
         hash_sources(page, "style", key) +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

bool is_page(const std::string& key) { return key.ends_with(".html") || key.ends_with(".htm"); }

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  if (at + bytes > b.size()) fail("icon file is truncated");
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The 32x32, 32 bits per pixel image of an .ico file as RGBA rows, top row
// first. Icons store a bottom-up BGRA bitmap followed by a 1-bit AND mask.
std::vector<std::uint8_t> icon_rgba(const std::vector<std::uint8_t>& ico) {
  if (le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) fail("not an icon file");
  const std::uint32_t count = le(ico, 4, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    if (le(ico, entry, 1) != 32 || le(ico, entry + 1, 1) != 32 || le(ico, entry + 6, 2) != 32) {
      continue;
    }
    const std::size_t offset = le(ico, entry + 12, 4);
    if (le(ico, offset, 4) != 40) fail("the 32x32 image is not a plain bitmap");
    if (le(ico, offset + 4, 4) != 32 || le(ico, offset + 8, 4) != 64 ||
        le(ico, offset + 14, 2) != 32 || le(ico, offset + 16, 4) != 0) {
      fail("the 32x32 image is not an uncompressed 32-bit bitmap");
    }
    const std::size_t pixels = offset + 40;
    const std::size_t mask = pixels + 32 * 32 * 4;
    le(ico, mask + 32 * 4 - 1, 1);  // bounds check of the whole mask

    bool has_alpha = false;
    for (std::size_t p = 0; p < 32 * 32; ++p) has_alpha |= ico[pixels + p * 4 + 3] != 0;

    std::vector<std::uint8_t> rgba(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
      const int source_row = 31 - y;
      for (int x = 0; x < 32; ++x) {
        const std::uint8_t* bgra = &ico[pixels + (source_row * 32 + x) * 4];
        std::uint8_t* out = &rgba[(y * 32 + x) * 4];
        out[0] = bgra[2];
        out[1] = bgra[1];
        out[2] = bgra[0];
        if (has_alpha) {
          out[3] = bgra[3];
        } else {
          const bool transparent = (ico[mask + source_row * 4 + x / 8] >> (7 - x % 8)) & 1;
          out[3] = transparent ? 0 : 255;
        }
      }
    }
    return rgba;
  }
  fail("the icon file has no 32x32, 32 bits per pixel image");
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(bytes[i]) << (i % 24 == 23 ? ",\n" : ",");
  }
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_if_changed(const fs::path& path, const std::string& content) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    const std::string old{std::istreambuf_iterator<char>(existing),
                          std::istreambuf_iterator<char>()};
    if (old == content) return;  // keeps dependants from rebuilding
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: gen_embedded OUT.cpp OUT.h ICON.ico FRONTEND_DIR POLICY_DIR");
  const fs::path out_cpp = argv[1], out_h = argv[2], icon = argv[3], frontend = argv[4],
                 policy_dir = argv[5];

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(frontend)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(entry.path(), frontend).generic_string(), entry.path());
  }
  std::ranges::sort(files);
  if (files.empty()) fail("no files in " + frontend.string());

  std::ostringstream h;
  h << "// Generated by gen_embedded; do not edit.\n#pragma once\n\n"
       "#include <array>\n#include <cstdint>\n\n#include \"shell/manifest.h\"\n\n"
       "namespace app::embedded {\n\n"
    << "extern const std::array<shell::EmbeddedAsset, " << files.size() << "> assets;\n"
    << "inline constexpr int kIconWidth = 32;\ninline constexpr int kIconHeight = 32;\n"
    << "extern const std::array<std::uint8_t, 4096> window_icon_rgba;\n\n}  // namespace "
       "app::embedded\n";

  std::ostringstream cpp;
  cpp << "// Generated by gen_embedded; do not edit.\n#include \"embedded_files.h\"\n\n"
         "namespace app::embedded {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cpp << "constexpr std::uint8_t kData" << i << "[] = {\n";
    write_bytes(cpp, compress(read_file(files[i].second)));
    cpp << "};\n\n";
  }
  cpp << "}  // namespace\n\nconstinit const std::array<shell::EmbeddedAsset, " << files.size()
      << "> assets = {{\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& key = files[i].first;
    cpp << "    {" << cpp_string(key) << ", kData" << i;
    if (is_page(key)) {
      const std::string policy = page_policy(read_file(files[i].second), key);
      cpp << ", " << cpp_string(policy);
      const fs::path policy_file = policy_dir / (key.substr(1) + ".csp");
      fs::create_directories(policy_file.parent_path());
      write_if_changed(policy_file, policy + "\n");
    }
    cpp << "},\n";
  }
  cpp << "}};\n\nconstinit const std::array<std::uint8_t, 4096> window_icon_rgba = {{\n";
  write_bytes(cpp, icon_rgba(read_file(icon)));
  cpp << "}};\n\n}  // namespace app::embedded\n";

  write_if_changed(out_h, h.str());
  write_if_changed(out_cpp, cpp.str());
  return 0;
}
