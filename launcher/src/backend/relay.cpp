#include "backend/relay.h"

#include <memory>

#include "app/state.h"
#include "os/log.h"
#include "os/text.h"
#include "shell/app.h"

namespace backend {
namespace {

std::string optional_text(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "none";
}

}  // namespace

RelayMessage relay_message(const os::ProcessEvent& event) {
  using Kind = os::ProcessEvent::Kind;
  switch (event.kind) {
    case Kind::StdoutLine:
      return {"[SERVER] " + os::utf8_lossy(event.data), false};
    case Kind::StderrLine:
      return {"[SERVER] " + os::utf8_lossy(event.data), true};
    case Kind::Error:
      return {"[KIVO] Sidecar error: " + event.data, true};
    case Kind::Terminated:
    default:
      return {"[KIVO] Server sidecar exited: { code: " + optional_text(event.termination.exit_code) +
                  ", signal: " + optional_text(event.termination.signal) + " }",
              false};
  }
}

void start_relay(shell::App& app, os::EventReceiver events) {
  auto receiver = std::make_shared<os::EventReceiver>(std::move(events));
  app.tasks().spawn_detached([&app, receiver] {
    for (;;) {
      const std::vector<os::ProcessEvent> batch = receiver->next_batch();
      if (batch.empty()) return;  // the runner closed the stream
      // What is ready together goes out together: one write per stream
      // for a whole batch keeps a flooding backend cheap to relay.
      std::string out, err;
      bool ended = false;
      for (const os::ProcessEvent& event : batch) {
        RelayMessage message = relay_message(event);
        std::string& block = message.to_stderr ? err : out;
        block += message.text;
        block += '\n';
        ended |= event.kind == os::ProcessEvent::Kind::Terminated;
      }
      os::log_err_block(err);
      os::log_out_block(out);
      if (ended) {
        // The process has ended: release its handle without touching it,
        // so that an exit request finds nothing to stop.
        [[maybe_unused]] auto released = app.state<app::AppState>().take_backend_child();
      }
    }
  });
}

}  // namespace backend
