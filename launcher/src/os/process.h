// Child processes: programs started with piped standard streams in a process
// group of their own, so that one kill reaches everything they started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

class InstanceLock;

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Applied in order over the inherited environment; a name given here
  // replaces the inherited value.
  std::vector<std::pair<std::string, std::string>> env;
  // A lock the child's work stands under: on Linux the guard of its group
  // keeps the lock's file open until the last process of the group is gone,
  // so that a backend outliving a killed launcher (its guard stopping it)
  // still holds the data the lock stands for. Null: none. Windows keeps no
  // guard.
  const InstanceLock* shares_lock = nullptr;
};

// How long a child asked to end has before what is left of its group is
// killed: by the launcher's stop, and by the guard when the launcher dies.
inline constexpr std::chrono::seconds kStopGrace{5};

// The handle of a started child. Dropping it leaves the process alone; only
// terminate() and kill() touch it. Its calls may come from any thread.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // Asks the child and what it started to end, the one way a program can
  // take notice of and clean up after: SIGTERM to its process group on
  // Linux, CTRL_BREAK_EVENT to its console process group on Windows (Node
  // reports it as SIGBREAK). A child that has already ended counts as
  // success.
  std::expected<void, std::string> terminate();

  // Terminates the child and its process group at once and closes the pipe
  // to its standard input. A child that has already ended counts as success.
  std::expected<void, std::string> kill();

  // Waits up to `timeout` for the child to end; true once it has.
  bool wait_for_end(std::chrono::milliseconds timeout);

  // Whether the process `pid` is the child or one that it started (a member
  // of its process group, or of its job on Windows), while the child runs.
  bool contains(std::uint32_t pid) const;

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
  // For a line event, the bytes of one line or of several that one read
  // brought whole, terminators kept (os::for_each_line takes them apart);
  // for an error, its text.
  std::string data;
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

class EventSource;

// The receiving end of a child's events. Output that is not asked for yet
// is not read ahead without bound, so a child that floods is slowed down,
// not buffered. Dropped before the end, it leaves the rest of the output to
// be read and dropped, so that the child neither blocks nor dies for want
// of a reader.
class EventReceiver {
 public:
  explicit EventReceiver(std::unique_ptr<EventSource> source);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Waits for events and passes all that are ready to `visit`, in order;
  // false, with nothing passed, once the last event has been delivered.
  bool next_events(const EventVisitor& visit);

 private:
  std::unique_ptr<EventSource> source_;
};

struct SpawnedChild {
  EventReceiver events;
  Child child;
};

// Starts `command` with all three standard streams piped, in a process group
// of its own. The group ends when the launcher dies, however it dies (where
// the OS lets a dead launcher be stood in for, it is asked first and given
// kStopGrace), and what the child leaves running in it is killed once the
// child has ended. Its output is split into lines.
std::expected<SpawnedChild, std::string> spawn(const Command& command);

// Starts `command` on its own: outside the launcher's process groups and
// jobs, with the launcher's standard streams and none of its other handles,
// so that it outlives the launcher (the launcher's successor after an
// upgrade). Its process id.
std::expected<std::uint32_t, std::string> start_independent(const Command& command);

// This process's id.
std::uint32_t current_process_id();

// Removes `name` from this process's environment, and so from every child's.
void remove_from_environment(const char* name);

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
