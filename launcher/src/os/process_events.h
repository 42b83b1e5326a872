// The half of the child-process runner that every OS shares: the source of a
// child's events behind EventReceiver, and the splitting of one output stream
// into line events. Each process_<os>.cpp supplies a source that reads its
// pipes the way that OS can wait on them. Internal to os/.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "os/line_splitter.h"
#include "os/process.h"

namespace os {

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Waits for output and passes what one wait brings to `visit`, in order:
  // the count of events passed (possibly none, as when a read ends in the
  // middle of a line), or nothing once the last event has been delivered.
  virtual std::optional<std::size_t> read(const EventVisitor& visit) = 0;
  // Reads the rest of the output and drops it, so that the child neither
  // blocks on a full pipe nor dies writing to a closed one. Runs on a thread
  // of its own once the receiver is gone.
  virtual void drain() = 0;
};

// One output stream on its way to line events: what the pipe gives is fed
// in, lines come out with the stream's kind. Each call returns the count of
// events it passed to `visit`.
class StreamLines {
 public:
  StreamLines(ProcessEvent::Kind kind, const char* name) : kind_(kind), name_(name) {}

  std::size_t feed(std::string_view bytes, const EventVisitor& visit);
  // The stream has ended, or failed with the OS error `error` (0 for a
  // plain end): the error comes first, then what is left of a line.
  std::size_t end(int error, const EventVisitor& visit);

 private:
  ProcessEvent::Kind kind_;
  const char* name_;
  LineSplitter splitter_;
};

// The event that reports how the child ended, or why that is not known.
ProcessEventView end_event(const std::expected<Termination, int>& ended, std::string& text);

}  // namespace os
