// Child processes: programs started with piped standard streams in a process
// group of their own, so that one kill reaches everything they started.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
