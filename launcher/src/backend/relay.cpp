#include "backend/relay.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "app/state.h"
#include "os/log.h"
#include "os/text.h"
#include "shell/shell.h"

namespace backend {
namespace {

constexpr std::string_view kServerPrefix = "[SERVER] ";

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

// Appends the message for `event` and its line feed to `block`: the same
// text as relay_message, without a string of its own for every line.
void append_message(std::string& block, const os::ProcessEventView& event) {
  using Kind = os::ProcessEvent::Kind;
  if (event.kind == Kind::StdoutLine || event.kind == Kind::StderrLine) {
    block += kServerPrefix;
    if (is_ascii(event.data)) {
      block += event.data;
    } else {
      os::append_utf8_lossy(block, event.data);
    }
  } else {
    block += relay_message(event).text;
  }
  block += '\n';
}

}  // namespace

RelayMessage relay_message(const os::ProcessEventView& event) {
  using Kind = os::ProcessEvent::Kind;
  switch (event.kind) {
    case Kind::StdoutLine:
      return {std::string(kServerPrefix) + os::utf8_lossy(event.data), false};
    case Kind::StderrLine:
      return {std::string(kServerPrefix) + os::utf8_lossy(event.data), true};
    case Kind::Error:
      return {"[KIVO] Sidecar error: " + std::string(event.data), true};
    case Kind::Terminated:
      return {
          "[KIVO] Server sidecar exited: { code: " + optional_text(event.termination.exit_code) +
              ", signal: " + optional_text(event.termination.signal) + " }",
          false};
  }
  std::unreachable();
}

void start_relay(shell::Shell& shell, os::EventReceiver events) {
  auto receiver = std::make_shared<os::EventReceiver>(std::move(events));
  shell.tasks().spawn_detached([&shell, receiver] {
    // Kept from batch to batch, so that a flood reuses the same memory.
    std::string out, err;
    for (;;) {
      // What is ready together goes out together: one write per stream
      // for all the lines one read brought keeps a flooding backend cheap
      // to relay.
      out.clear();
      err.clear();
      bool ended = false;
      const bool open = receiver->next_events([&](const os::ProcessEventView& event) {
        const bool to_stderr = event.kind == os::ProcessEvent::Kind::StderrLine ||
                               event.kind == os::ProcessEvent::Kind::Error;
        append_message(to_stderr ? err : out, event);
        ended |= event.kind == os::ProcessEvent::Kind::Terminated;
      });
      if (!open) return;  // the runner closed the stream
      os::log_err_block(err);
      os::log_out_block(out);
      // A flood's block is not kept for the quiet that follows it.
      constexpr std::size_t kKeptCapacity = 256u << 10;
      if (out.capacity() > kKeptCapacity) std::string().swap(out);
      if (err.capacity() > kKeptCapacity) std::string().swap(err);
      if (ended) {
        // The process has ended: release its handle without touching it,
        // so that an exit request finds nothing to stop.
        [[maybe_unused]] auto released = shell.state<app::AppState>().take_backend_child();
      }
    }
  });
}

}  // namespace backend
