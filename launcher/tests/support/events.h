// A child's events as a test keeps them: the runner passes views that are
// valid only during the visit, so each is copied.
#pragma once

#include <string>
#include <vector>

#include "os/process.h"

namespace testing_support {

// What one wait brings; empty once the last event has been delivered.
inline std::vector<os::ProcessEvent> next_events(os::EventReceiver& events) {
  std::vector<os::ProcessEvent> ready;
  events.next_events([&ready](const os::ProcessEventView& event) {
    ready.push_back({event.kind, std::string(event.data), event.termination});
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
