#include "backend/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/logs.h"
#include "os/byte_block.h"
#include "os/byte_pieces.h"
#include "os/line_splitter.h"
#include "os/text.h"

namespace backend {
namespace {

using os::Bytes16;
using os::kHighBits;
using os::load;
using os::store;

std::string optional_text(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "none";
}

// Copies `bytes` to `to` (and, when kAlso, to `also` too) and tells whether
// they were all ASCII, in one pass: backends log ASCII nearly always, and
// such a line needs no repair. The last piece overlaps the one before rather
// than going byte by byte.
template <bool kAlso>
[[gnu::always_inline]] inline bool copy_if_ascii(char* to, [[maybe_unused]] char* also,
                                                 std::string_view bytes) {
  const char* const from = bytes.data();
  const std::size_t n = bytes.size();
  const auto put = [&](std::size_t at, auto value) {
    store(to + at, value);
    if constexpr (kAlso) store(also + at, value);
  };
  if (n >= 16) {
    Bytes16 seen{};
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      const auto piece = load<Bytes16>(from + i);
      put(i, piece);
      seen |= piece;
    }
    const auto last = load<Bytes16>(from + n - 16);
    put(n - 16, last);
    seen |= last;
    return os::high_mask(seen) == 0;
  }
  if (n >= 8) {
    const auto first = load<std::uint64_t>(from), last = load<std::uint64_t>(from + n - 8);
    put(0, first);
    put(n - 8, last);
    return ((first | last) & kHighBits) == 0;
  }
  unsigned seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    put(i, from[i]);
    seen |= static_cast<unsigned char>(from[i]);
  }
  return (seen & 0x80) == 0;
}

// How long a line's terminator is: a line feed, a carriage return and line
// feed, the carriage return that ends progress output, or nothing (the last
// piece of a stream, a piece of a line too long).
std::size_t terminator_length(std::string_view line) {
  std::size_t length = !line.empty() && line.back() == '\n';
  if (line.size() > length && line[line.size() - 1 - length] == '\r') ++length;
  return length;
}

// Appends "[SERVER] {line}" and the relay's own line feed to `block` and,
// when kKeep, the line's repaired text without its terminator to `kept`,
// both from one pass over the line. Inlined into the loop over a read's
// lines, where it runs for every line: called, it costs a tenth more.
template <bool kKeep>
[[gnu::always_inline]] inline void append_line(os::ByteBlock& block,
                                               [[maybe_unused]] app::LogLines* kept,
                                               [[maybe_unused]] app::LogStream stream,
                                               std::string_view data) {
  constexpr std::string_view tag = app::kServerTag;
  // Room for the worst case is made at once, in both, and what is left of
  // it given back at the end: one test of room and one return each.
  const std::size_t room = os::kLossyGrowth * data.size();
  // The tag's length is known here: it is copied inline, not by a call.
  char* at = block.extend(tag.size() + room + 1);
  std::memcpy(at, tag.data(), tag.size());
  at += tag.size();
  char* const text = kKeep ? kept->extend(room) : nullptr;
  std::size_t length = data.size();
  if (!copy_if_ascii<kKeep>(at, text, data)) {
    // Written again, repaired.
    length = os::write_utf8_lossy(at, data);
    if constexpr (kKeep) std::memcpy(text, at, length);
  }
  at[length] = '\n';
  block.drop(room - length);
  if constexpr (kKeep) {
    // Repair leaves the terminator as it was: it is ASCII.
    kept->drop(room - length + terminator_length(data));
    kept->end_line(stream);
  }
}

// The lines the runner passed at once, each as append_line writes it; into
// `kept` too unless it is null.
void append_lines(os::ByteBlock& block, app::LogLines* kept, app::LogStream stream,
                  std::string_view lines) {
  if (kept != nullptr) {
    os::for_each_line(lines,
                      [&](std::string_view line) { append_line<true>(block, kept, stream, line); });
  } else {
    os::for_each_line(
        lines, [&](std::string_view line) { append_line<false>(block, nullptr, stream, line); });
  }
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string runner_error_message(std::string_view error, std::string_view launcher_tag) {
  return std::string(launcher_tag) + "Sidecar error: " + std::string(error);
}

std::string ended_message(const os::Termination& how, std::string_view launcher_tag) {
  return std::string(launcher_tag) +
         "Server sidecar exited: { code: " + optional_text(how.exit_code) +
         ", signal: " + optional_text(how.signal) + " }";
}

void start_relay(os::TaskRunner& tasks, os::EventReceiver events, RelaySinks sinks,
                 BackendEnded ended_handler) {
  auto receiver = std::make_shared<os::EventReceiver>(std::move(events));
  tasks.spawn_detached(
      [receiver, sinks = std::move(sinks), ended_handler = std::move(ended_handler)] {
        app::LogRing* const ring = sinks.ring;
        const std::string& launcher_tag = sinks.launcher.tag();
        // Kept from read to read, so that a flood reuses the same memory.
        os::ByteBlock out, err;
        app::LogLines kept;
        for (;;) {
          // What is ready together goes out together: one write per stream
          // for all the lines one read brought keeps a flooding backend cheap
          // to relay, and the ring takes the read's texts in one copy.
          out.clear();
          err.clear();
          kept.clear();
          std::optional<os::Termination> ended;
          const bool open = receiver->next_events([&](const os::ProcessEventView& event) {
            using Kind = os::ProcessEvent::Kind;
            switch (event.kind) {
              case Kind::StdoutLine:
                append_lines(out, ring != nullptr ? &kept : nullptr, app::LogStream::Stdout,
                             event.data);
                return;
              case Kind::StderrLine:
                append_lines(err, ring != nullptr ? &kept : nullptr, app::LogStream::Stderr,
                             event.data);
                return;
              case Kind::Error:
                err.append(runner_error_message(event.data, launcher_tag) + '\n');
                return;
              case Kind::Terminated:
                out.append(ended_message(event.termination, launcher_tag) + '\n');
                ended = event.termination;
                return;
            }
          });
          if (!open) return;  // the runner closed the stream
          sinks.launcher.block(os::LogStream::Stderr, err.view());
          sinks.launcher.block(os::LogStream::Stdout, out.view());
          // The lines of one read arrived together: one time for all.
          if (!kept.empty()) ring->append(kept, now_ms());
          // A flood's memory is not kept for the quiet that follows it.
          constexpr std::size_t kKeptCapacity = 256u << 10;
          out.trim(kKeptCapacity);
          err.trim(kKeptCapacity);
          kept.trim(kKeptCapacity);
          // After the ring has the last lines: whoever sees the status change
          // finds them there.
          if (ended && ended_handler) ended_handler(*ended);
        }
      });
}

}  // namespace backend
