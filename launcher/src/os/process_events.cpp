/*
 * Carries a child's output from an EventSource to the visitor: next_events pulls from the source,
 * which can run raw bytes through StreamLines and close with end_event.
 */
#include "os/process_events.h"

#include <string>
#include <thread>

#include "os/text.h"

namespace os {

EventReceiver::EventReceiver(std::unique_ptr<EventSource> source) : source_(std::move(source)) {}
// Defaulted here, where EventSource is complete, as deleting the source requires.
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;

EventReceiver::~EventReceiver() {
  // A moved-from receiver has no source left to drain.
  if (!source_) return;
  std::thread([source = std::move(source_)] { source->drain(); }).detach();
}

bool EventReceiver::next_events(const EventVisitor& visit) {
  for (;;) {
    const auto passed = source_->read(visit);
    if (!passed) return false;
    // A count of 0 means only part of a line came, so it waits again.
    if (*passed > 0) return true;
  }
}

std::size_t StreamLines::feed(std::string_view bytes, const EventVisitor& visit) {
  std::size_t passed = 0;
  splitter_.feed(bytes, [&](std::string_view lines) {
    ++passed;
    visit({kind_, lines, {}});
  });
  return passed;
}

// A failure with half a line held passes two events and returns 2.
std::size_t StreamLines::end(int error, const EventVisitor& visit) {
  std::size_t passed = 0;
  if (error != 0) {
    ++passed;
    visit({ProcessEvent::Kind::Error,
           std::string("reading ") + name_ + " failed: " + os_error_text(error),
           {}});
  }
  splitter_.finish([&](std::string_view line) {
    ++passed;
    visit({kind_, line, {}});
  });
  return passed;
}

// `text` belongs to the caller because the error event's view points into it.
ProcessEventView end_event(const std::expected<Termination, int>& ended, std::string& text) {
  if (ended) return {ProcessEvent::Kind::Terminated, {}, *ended};
  text = "waiting for the child failed: " + os_error_text(ended.error());
  return {ProcessEvent::Kind::Error, text, {}};
}

}  // namespace os
