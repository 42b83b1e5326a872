// The half of the child-process runner that every OS shares: the event
// channel, the line reader of one output stream and the watch that reports a
// child's end after both of its streams. Each process_<os>.cpp supplies only
// how a pipe is read and how the child is waited for. Internal to os/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "os/process.h"

namespace os {

struct EventReceiver::Channel {
  // Unread events beyond this make the runner's readers wait, and with
  // them the child once its pipe is full.
  static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

  std::mutex lock;
  std::condition_variable readable, writable;
  std::deque<ProcessEvent> queue;
  std::size_t queued_bytes = 0;
  bool closed = false;
  bool receiver_gone = false;

  // Where the receiver's thread can wait on both output pipes at once, it
  // reads them itself: a line reaches its consumer without a hand-over
  // between threads, and what the consumer has not asked for yet stays in
  // the pipe. Set by the runner before the receiver sees the channel; the
  // queue is then unused.
  struct Source {
    virtual ~Source() = default;
    // Passes what one wait brings to `visit`: the count of events passed
    // (possibly none, as when a read ends in the middle of a line), or
    // nothing once the last event has been delivered.
    virtual std::optional<std::size_t> read(const EventVisitor& visit) = 0;
    // Reads the output to its end and drops it.
    virtual void drain() = 0;
  };
  std::unique_ptr<Source> source;

  void send(ProcessEvent event);
  void close();
};

// Fills `buffer` from one output pipe: the count read, 0 at the end of the
// stream, or the OS error code that ended the reading.
using ReadSome = std::move_only_function<std::expected<std::size_t, int>(std::span<char> buffer)>;

// Waits until the child has ended: how it ended, or the OS error code.
using WaitForEnd = std::move_only_function<std::expected<Termination, int>()>;

// Reads both output streams on threads of their own, splitting them into
// line events, waits for the child meanwhile, and reports its end once both
// streams have reached theirs; then closes the channel.
void watch_child(ReadSome stdout_pipe, ReadSome stderr_pipe, WaitForEnd wait,
                 const std::shared_ptr<EventReceiver::Channel>& channel);

}  // namespace os
