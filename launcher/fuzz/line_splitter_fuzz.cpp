// The line splitter, fed one stream in several chunkings.
//
// Where a carriage return ends a line depends on the chunking (only when the
// rest of the read holds no line feed), so each chunking is checked against
// a model of that rule: the stream is cut after every line feed, and after
// every carriage return that no line feed follows in the same read; each
// piece between cuts is delivered in parts of at most kMaxLine bytes from its
// start, each part ending on a character boundary where a valid UTF-8
// character straddles the limit. For a stream without carriage returns the lines are then the same
// for every chunking, which is checked on its own.
//
// Input: byte 0, modulo 16, is the number of chunk-size bytes that follow;
// each is a chunk size (0: an empty read; 0xF0 + n: (n + 1) * 16 KiB). The
// rest is the stream, where 0xFE k c stands for k copies of c, 0xFD k c for
// (k + 1) * 4096 copies and 0xFF k c for kMaxLine - 128 + k copies, so that
// lines near and beyond the 1 MiB limit are within reach (but not a million
// empty lines: for a terminator c, each of them makes k copies).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/line_splitter.h"
#include "os/text.h"

namespace {

constexpr std::size_t kMax = os::LineSplitter::kMaxLine;
constexpr std::size_t kMaxStream = 2 * kMax + 4096;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "line_splitter property broken: %s\n", what);
  std::abort();
}

std::string expand_stream(const std::uint8_t* data, std::size_t size) {
  std::string stream;
  for (std::size_t i = 0; i < size && stream.size() < kMaxStream; ++i) {
    if (data[i] >= 0xFD && i + 2 < size) {
      const std::size_t k = data[i + 1];
      const bool terminator = data[i + 2] == '\n' || data[i + 2] == '\r';
      const std::size_t count = terminator || data[i] == 0xFE ? k
                                : data[i] == 0xFD             ? (k + 1) * 4096
                                                              : kMax - 128 + k;
      stream.append(count, static_cast<char>(data[i + 2]));
      i += 2;
    } else {
      stream += static_cast<char>(data[i]);
    }
  }
  if (stream.size() > kMaxStream) stream.resize(kMaxStream);
  return stream;
}

// Chunk sizes, in the order the reads return them; 0 is an empty read.
using Chunking = std::vector<std::size_t>;

// `sizes` over and over; after 4096 reads, the rest in one, so that short
// reads over a long stream do not make the run slow.
Chunking cycled(const std::vector<std::size_t>& sizes, std::size_t total) {
  Chunking chunks;
  for (std::size_t done = 0, k = 0; done < total; ++k) {
    const std::size_t size =
        k < 4096 ? std::min(sizes[k % sizes.size()], total - done) : total - done;
    chunks.push_back(size);
    done += size;
  }
  return chunks;
}

// A chunking that is not under the fuzzer's control but still reproducible:
// mostly short reads, now and then a long one.
Chunking pseudo_random(std::string_view stream) {
  std::uint64_t state = 0x9E3779B97F4A7C15u ^ stream.size();
  for (const char c : stream.substr(0, 256)) {
    state = (state ^ static_cast<std::uint8_t>(c)) * 0x100000001B3u;
  }
  const auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  Chunking chunks;
  for (std::size_t done = 0; done < stream.size();) {
    const std::uint64_t r = next();
    std::size_t size = r % 8 == 0 ? 1 + r / 8 % (2 * kMax) : 1 + r / 8 % 64;
    size = std::min(size, stream.size() - done);
    chunks.push_back(size);
    done += size;
  }
  return chunks;
}

// The lengths of the lines the splitter delivers, and the lines joined.
struct Delivered {
  std::vector<std::size_t> lengths;
  std::string joined;
};

Delivered split(std::string_view stream, const Chunking& chunks) {
  os::LineSplitter splitter;
  Delivered out;
  // The whole lines of a read come in one call: each line on its own, as
  // the relay takes them apart.
  const os::LineSplitter::Emit emit = [&](std::string_view passed) {
    if (passed.empty()) fail("an empty call");
    os::for_each_line(passed, [&](std::string_view line) {
      out.lengths.push_back(line.size());
      out.joined.append(line);
    });
  };
  std::size_t at = 0;
  for (const std::size_t size : chunks) {
    // Each read in a buffer of its own size, so that reading past it is caught.
    const auto buffer = std::make_unique_for_overwrite<char[]>(size + (size == 0));
    std::memcpy(buffer.get(), stream.data() + at, size);
    splitter.feed(std::string_view(buffer.get(), size), emit);
    at += size;
  }
  splitter.finish(emit);
  return out;
}

// The model of the cut's one refinement: when a piece would end inside a
// valid UTF-8 character, the character's start goes to the next piece.
std::size_t unfinished_character(std::string_view piece) {
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const std::string_view tail = piece.substr(piece.size() - back);
    const auto lead = static_cast<std::uint8_t>(tail[0]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length <= back) return 0;
    // A valid start: completing it with continuation bytes gives a character.
    std::string completed(tail);
    completed.append(length - back, '\x80');
    if (lead == 0xE0 && back == 1) completed[1] = '\xA0';
    if (lead == 0xF0 && back == 1) completed[1] = '\x90';
    return os::is_valid_utf8(completed) ? back : 0;
  }
  return 0;
}

std::vector<std::size_t> model(std::string_view stream, const Chunking& chunks) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (const std::size_t size : chunks) {
    const std::string_view chunk = stream.substr(at, size);
    std::size_t i = 0;
    for (std::size_t lf; (lf = chunk.find('\n', i)) != std::string_view::npos; i = lf + 1) {
      cuts.push_back(at + lf + 1);
    }
    for (std::size_t cr; (cr = chunk.find('\r', i)) != std::string_view::npos; i = cr + 1) {
      cuts.push_back(at + cr + 1);
    }
    at += size;
  }
  if (cuts.empty() || cuts.back() != stream.size()) cuts.push_back(stream.size());

  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    while (start < cut) {
      std::size_t part = std::min(cut - start, kMax);
      if (part < cut - start) part -= unfinished_character(stream.substr(start, part));
      lengths.push_back(part);
      start += part;
    }
  }
  return lengths;
}

// Checks the lines of one chunking and returns their lengths.
std::vector<std::size_t> check(std::string_view stream, const Chunking& chunks) {
  const Delivered got = split(stream, chunks);
  if (got.joined != stream) fail("the lines joined are not the stream");
  std::size_t start = 0;
  for (std::size_t k = 0; k < got.lengths.size(); ++k) {
    const std::size_t length = got.lengths[k];
    if (length == 0) fail("an empty line");
    if (length > kMax) fail("a line longer than kMaxLine");
    const std::string_view line = std::string_view(got.joined).substr(start, length);
    if (line.substr(0, length - 1).find('\n') != std::string_view::npos) {
      fail("a line feed inside a line");
    }
    const bool terminated = line.back() == '\n' || line.back() == '\r';
    if (k + 1 < got.lengths.size() && !terminated && length + 3 < kMax) {
      fail("a line other than the last ends without terminator and well below the limit");
    }
    start += length;
  }
  if (got.lengths != model(stream, chunks)) fail("the lines differ from the model");
  return got.lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t plan_size = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> plan;
  bool plan_progresses = false;
  for (std::size_t i = 1; i <= plan_size; ++i) {
    const std::uint8_t b = data[i];
    plan.push_back(b >= 0xF0 ? (b - 0xEFu) * 16384u : b);
    plan_progresses = plan_progresses || b != 0;
  }
  const std::string stream = expand_stream(data + 1 + plan_size, size - 1 - plan_size);

  std::vector<Chunking> chunkings = {{stream.size()}, pseudo_random(stream)};
  if (plan_progresses) chunkings.push_back(cycled(plan, stream.size()));
  if (stream.size() <= 4096) chunkings.push_back(cycled({1}, stream.size()));

  const bool has_cr = stream.find('\r') != std::string::npos;
  const std::vector<std::size_t> whole = check(stream, chunkings.front());
  for (std::size_t k = 1; k < chunkings.size(); ++k) {
    if (check(stream, chunkings[k]) != whole && !has_cr) {
      fail("without carriage returns, the lines depend on the chunking");
    }
  }
  return 0;
}
