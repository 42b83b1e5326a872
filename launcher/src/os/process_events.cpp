#include "os/process_events.h"

#include <string>
#include <thread>

#include "os/line_splitter.h"
#include "os/text.h"

namespace os {

void EventReceiver::Channel::send(ProcessEvent event) {
  std::unique_lock guard(lock);
  writable.wait(guard, [&] { return queued_bytes < kMaxQueuedBytes || receiver_gone; });
  if (receiver_gone) return;
  queued_bytes += event.data.size();
  queue.push_back(std::move(event));
  readable.notify_one();
}

void EventReceiver::Channel::close() {
  const std::lock_guard guard(lock);
  closed = true;
  readable.notify_all();
}

EventReceiver::EventReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  if (channel_->source) {
    // The child must neither block on a full pipe nor die writing to a
    // closed one: the rest of its output is read and dropped.
    std::thread([channel = std::move(channel_)] { channel->source->drain(); }).detach();
    return;
  }
  const std::lock_guard guard(channel_->lock);
  channel_->receiver_gone = true;
  channel_->queue.clear();
  channel_->writable.notify_all();
}

bool EventReceiver::next_events(const EventVisitor& visit) {
  if (channel_->source) {
    for (;;) {
      const auto passed = channel_->source->read(visit);
      if (!passed) return false;
      if (*passed > 0) return true;
    }
  }
  std::deque<ProcessEvent> ready;
  {
    std::unique_lock guard(channel_->lock);
    channel_->readable.wait(guard, [&] { return !channel_->queue.empty() || channel_->closed; });
    if (channel_->queue.empty()) return false;
    ready.swap(channel_->queue);
    channel_->queued_bytes = 0;
    channel_->writable.notify_all();
  }
  for (const ProcessEvent& event : ready) visit({event.kind, event.data, event.termination});
  return true;
}

std::vector<ProcessEvent> EventReceiver::next_batch() {
  std::vector<ProcessEvent> batch;
  next_events([&batch](const ProcessEventView& event) {
    batch.push_back(ProcessEvent{event.kind, std::string(event.data), event.termination});
  });
  return batch;
}

namespace {

void read_lines(ReadSome& read, ProcessEvent::Kind kind, const char* stream_name,
                EventReceiver::Channel& channel) {
  LineSplitter splitter;
  const LineSplitter::Emit emit = [&](std::string_view line) {
    channel.send(ProcessEvent{kind, std::string(line), {}});
  };
  std::string buffer(65536, '\0');
  for (;;) {
    const auto n = read(buffer);
    if (!n) {
      channel.send(ProcessEvent{ProcessEvent::Kind::Error,
                                std::string("reading ") + stream_name + " failed: " +
                                    os_error_text(n.error()),
                                {}});
      break;
    }
    if (*n == 0) break;
    splitter.feed(std::string_view(buffer.data(), *n), emit);
  }
  read = nullptr;  // closes the pipe as soon as it is done with
  splitter.finish(emit);
}

}  // namespace

void watch_child(ReadSome stdout_pipe, ReadSome stderr_pipe, WaitForEnd wait,
                 const std::shared_ptr<EventReceiver::Channel>& channel) {
  std::thread out_reader([&] {
    read_lines(stdout_pipe, ProcessEvent::Kind::StdoutLine, "stdout", *channel);
  });
  std::thread err_reader([&] {
    read_lines(stderr_pipe, ProcessEvent::Kind::StderrLine, "stderr", *channel);
  });
  // The wait comes first, so that the child is reaped at once and no zombie
  // is left while its output drains.
  const auto ended = wait();
  out_reader.join();
  err_reader.join();
  if (ended) {
    channel->send(ProcessEvent{ProcessEvent::Kind::Terminated, {}, *ended});
  } else {
    channel->send(ProcessEvent{ProcessEvent::Kind::Error,
                               "waiting for the child failed: " + os_error_text(ended.error()), {}});
  }
  channel->close();
}

}  // namespace os
