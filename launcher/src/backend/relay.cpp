#include "backend/relay.h"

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

// Backends log ASCII nearly always: such a line needs no repair and is
// copied as it is, eight bytes checked at a time.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) != 0) return false;
  }
  return true;
}

// Appends "[SERVER] {line}" and the relay's own line feed to `block`, and
// returns where the line's repaired text lies in it, terminator and all (the
// log leaves the terminator off when it is read).
app::LogPiece append_line(std::string& block, std::string_view data) {
  // The tag's length known here: copied inline, not through a call per line.
  block += app::kServerTag;
  const std::size_t begin = block.size();
  if (is_ascii(data)) {
    block += data;
  } else {
    os::append_utf8_lossy(block, data);
  }
  const std::size_t end = block.size();
  block += '\n';
  return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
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
        std::string out, err;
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
                std::string& block = to_stderr ? err : out;
                const app::LogPiece piece = append_line(block, event.data);
                if (log != nullptr) (to_stderr ? err_lines : out_lines).push_back(piece);
                return;
              }
              case Kind::Error:
                (err += relay_message(event, sinks.launcher.tag()).text) += '\n';
                return;
              case Kind::Terminated:
                (out += relay_message(event, sinks.launcher.tag()).text) += '\n';
                ended = event.termination;
                return;
            }
          });
          if (!open) return;  // the runner closed the stream
          sinks.launcher.block(os::LogStream::Stderr, err);
          sinks.launcher.block(os::LogStream::Stdout, out);
          // The lines of one read arrived together: one time for all.
          if (!out_lines.empty() || !err_lines.empty()) {
            log->append(out, out_lines, err, err_lines, now_ms());
          }
          // A flood's block is not kept for the quiet that follows it.
          constexpr std::size_t kKeptCapacity = 256u << 10;
          if (out.capacity() > kKeptCapacity) std::string().swap(out);
          if (err.capacity() > kKeptCapacity) std::string().swap(err);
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
