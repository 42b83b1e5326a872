// Child processes: programs started with piped standard streams in a process
// group of their own, so that one kill reaches everything they started.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Applied in order over the inherited environment; a name given here
  // replaces the inherited value.
  std::vector<std::pair<std::string, std::string>> env;
};

// The handle of a started child. Dropping it leaves the process alone; only
// kill() touches it.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // Terminates the child and its process group at once and closes the pipe
  // to its standard input. A child that has already ended counts as success.
  std::expected<void, std::string> kill();

 private:
  std::unique_ptr<Impl> impl_;
};

// How a child ended. A child killed by a signal has no exit code.
struct Termination {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// What the runner reports about a started child, in this order per stream;
// `Terminated` comes last, once the child has ended and both of its output
// streams have reached their end.
struct ProcessEvent {
  enum class Kind { StdoutLine, StderrLine, Error, Terminated };
  Kind kind;
  std::string data;  // the line's bytes, terminator kept; or the error text
  Termination termination;
};

// An event as next_events hands it over: `data` is valid only during the
// call, so that a flood of lines is relayed without a string for each.
struct ProcessEventView {
  ProcessEvent::Kind kind;
  std::string_view data;
  Termination termination;
};
using EventVisitor = std::function<void(const ProcessEventView& event)>;

// The receiving end of a child's events. Output that is not asked for yet
// waits in the pipe (or, where the runner reads on threads of its own, in a
// bounded queue), so a child that floods is slowed down, not buffered.
// Dropped before the end, it leaves the rest of the output to be read and
// dropped, so that the child neither blocks nor dies for want of a reader.
class EventReceiver {
 public:
  struct Channel;
  explicit EventReceiver(std::shared_ptr<Channel> channel);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Waits for events and takes all that are ready, in order; empty once the
  // runner has closed the stream after its last event.
  std::vector<ProcessEvent> next_batch();

  // Waits for events and passes all that are ready to `visit`, in order;
  // false, with nothing passed, once the runner has closed the stream.
  bool next_events(const EventVisitor& visit);

 private:
  std::shared_ptr<Channel> channel_;
};

struct SpawnedChild {
  EventReceiver events;
  Child child;
};

// Starts `command` with all three standard streams piped, in a process group
// of its own; the group is killed when the launcher dies, however it dies,
// and what the child leaves running in it is killed once the child has ended.
// Its output is split into lines; on Linux it is read on the thread that asks
// for the events, elsewhere on threads of the runner.
std::expected<SpawnedChild, std::string> spawn(const Command& command);

struct Output {
  std::optional<int> exit_code;  // absent when a signal ended the child
  std::optional<int> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool truncated = false;  // more than the limit was written; the rest was read and dropped
};

// Runs `command` with an empty standard input until it has ended and both of
// its output streams are closed. Each stream keeps at most `max_output_bytes`.
std::expected<Output, std::string> run_to_completion(const Command& command,
                                                     std::size_t max_output_bytes);

}  // namespace os
