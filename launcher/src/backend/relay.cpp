#include "backend/relay.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/logs.h"
#include "os/text.h"

namespace backend {
namespace {

std::string optional_text(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "none";
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Sixteen bytes as one value: GCC and Clang load, combine and store it with
// one vector instruction each (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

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

// Copies `bytes` to `to` and tells whether they were all ASCII, in one pass:
// backends log ASCII nearly always, and such a line needs no repair. The
// last piece overlaps the one before rather than going byte by byte.
bool copy_if_ascii(char* to, std::string_view bytes) {
  const char* const from = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 16) {
    Bytes16 seen{};
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      const auto piece = load<Bytes16>(from + i);
      store(to + i, piece);
      seen |= piece;
    }
    const auto last = load<Bytes16>(from + n - 16);
    store(to + n - 16, last);
    seen |= last;
    const auto halves = load<std::array<std::uint64_t, 2>>(reinterpret_cast<const char*>(&seen));
    return ((halves[0] | halves[1]) & kHighBits) == 0;
  }
  if (n >= 8) {
    const auto first = load<std::uint64_t>(from), last = load<std::uint64_t>(from + n - 8);
    store(to, first);
    store(to + n - 8, last);
    return ((first | last) & kHighBits) == 0;
  }
  unsigned seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    to[i] = from[i];
    seen |= static_cast<unsigned char>(from[i]);
  }
  return (seen & 0x80) == 0;
}

// A stream's lines of one read, as they are written out: room is made for a
// whole line at once and the line written through a pointer, so that a line
// costs its copies and one test of room.
class Block {
 public:
  // Room for `n` more bytes at the end, to be written.
  char* extend(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    char* const at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void append(std::string_view text) { std::memcpy(extend(text.size()), text.data(), text.size()); }
  // Gives back the last `n` bytes.
  void drop(std::size_t n) { size_ -= n; }
  void clear() { size_ = 0; }
  // A flood's block is not kept for the quiet that follows it.
  void trim(std::size_t kept_capacity) {
    if (capacity_ <= kept_capacity) return;
    data_.reset();
    size_ = capacity_ = 0;
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends "[SERVER] {line}" and the relay's own line feed to `block`, and
// returns where the line's repaired text lies in it, terminator and all (the
// log leaves the terminator off when it is read).
app::LogPiece append_line(Block& block, std::string_view data) {
  constexpr std::string_view tag = app::kServerTag;
  const std::size_t begin = block.size() + tag.size();
  // The tag's length is known here: it is copied inline, not by a call.
  char* at = block.extend(tag.size() + data.size() + 1);
  std::memcpy(at, tag.data(), tag.size());
  at += tag.size();
  std::size_t length = data.size();
  if (!copy_if_ascii(at, data)) {
    // Written again, repaired, in room for the worst case; what is left of
    // it given back.
    block.drop(data.size() + 1);
    at = block.extend(os::kLossyGrowth * data.size() + 1);
    length = os::write_utf8_lossy(at, data);
    block.drop(os::kLossyGrowth * data.size() - length);
  }
  at[length] = '\n';
  return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(length)};
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

RelayMessage relay_message(const os::ProcessEventView& event, std::string_view launcher_tag) {
  using Kind = os::ProcessEvent::Kind;
  switch (event.kind) {
    case Kind::StdoutLine:
      return {std::string(app::kServerTag) + os::utf8_lossy(event.data), false};
    case Kind::StderrLine:
      return {std::string(app::kServerTag) + os::utf8_lossy(event.data), true};
    case Kind::Error:
      return {std::string(launcher_tag) + "Sidecar error: " + std::string(event.data), true};
    case Kind::Terminated:
      return {std::string(launcher_tag) +
                  "Server sidecar exited: { code: " + optional_text(event.termination.exit_code) +
                  ", signal: " + optional_text(event.termination.signal) + " }",
              false};
  }
  std::unreachable();
}

void start_relay(os::TaskRunner& tasks, os::EventReceiver events, RelaySinks sinks,
                 BackendEnded ended_handler) {
  auto receiver = std::make_shared<os::EventReceiver>(std::move(events));
  tasks.spawn_detached(
      [receiver, sinks = std::move(sinks), ended_handler = std::move(ended_handler)] {
        app::LogRing* const log = sinks.ring;
        // Kept from batch to batch, so that a flood reuses the same memory.
        Block out, err;
        std::vector<app::LogPiece> out_lines, err_lines;
        for (;;) {
          // What is ready together goes out together: one write per stream
          // for all the lines one read brought keeps a flooding backend cheap
          // to relay, and the log copies the same blocks, in one go.
          out.clear();
          err.clear();
          out_lines.clear();
          err_lines.clear();
          std::optional<os::Termination> ended;
          const bool open = receiver->next_events([&](const os::ProcessEventView& event) {
            using Kind = os::ProcessEvent::Kind;
            switch (event.kind) {
              case Kind::StdoutLine:
              case Kind::StderrLine: {
                const bool to_stderr = event.kind == Kind::StderrLine;
                Block& block = to_stderr ? err : out;
                const app::LogPiece piece = append_line(block, event.data);
                if (log != nullptr) (to_stderr ? err_lines : out_lines).push_back(piece);
                return;
              }
              case Kind::Error:
                err.append(relay_message(event, sinks.launcher.tag()).text + '\n');
                return;
              case Kind::Terminated:
                out.append(relay_message(event, sinks.launcher.tag()).text + '\n');
                ended = event.termination;
                return;
            }
          });
          if (!open) return;  // the runner closed the stream
          sinks.launcher.block(os::LogStream::Stderr, err.view());
          sinks.launcher.block(os::LogStream::Stdout, out.view());
          // The lines of one read arrived together: one time for all.
          if (!out_lines.empty() || !err_lines.empty()) {
            log->append(out.view(), out_lines, err.view(), err_lines, now_ms());
          }
          // A flood's block is not kept for the quiet that follows it.
          constexpr std::size_t kKeptCapacity = 256u << 10;
          out.trim(kKeptCapacity);
          err.trim(kKeptCapacity);
          if (out_lines.capacity() > kKeptCapacity / sizeof(app::LogPiece)) {
            std::vector<app::LogPiece>().swap(out_lines);
          }
          if (err_lines.capacity() > kKeptCapacity / sizeof(app::LogPiece)) {
            std::vector<app::LogPiece>().swap(err_lines);
          }
          // After the log has the last lines: whoever sees the status change
          // finds them there.
          if (ended && ended_handler) ended_handler(*ended);
        }
      });
}

}  // namespace backend
