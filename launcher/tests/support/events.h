// A child's events as a test keeps them: the runner passes views that are
// valid only during the visit, so each is copied, and the lines it passes
// together are taken apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/line_splitter.h"
#include "os/process.h"

namespace testing_support {

// What one wait brings; empty once the last event has been delivered.
inline std::vector<os::ProcessEvent> next_events(os::EventReceiver& events) {
  std::vector<os::ProcessEvent> ready;
  events.next_events([&ready](const os::ProcessEventView& event) {
    using Kind = os::ProcessEvent::Kind;
    if (event.kind != Kind::StdoutLine && event.kind != Kind::StderrLine) {
      ready.push_back({event.kind, std::string(event.data), event.termination});
      return;
    }
    // A line each, however the runner grouped them.
    os::for_each_line(event.data, [&](std::string_view line) {
      ready.push_back({event.kind, std::string(line), {}});
    });
  });
  return ready;
}

// Every event up to the last.
inline std::vector<os::ProcessEvent> all_events(os::EventReceiver& events) {
  std::vector<os::ProcessEvent> all;
  for (auto ready = next_events(events); !ready.empty(); ready = next_events(events)) {
    for (auto& event : ready) all.push_back(std::move(event));
  }
  return all;
}

}  // namespace testing_support
