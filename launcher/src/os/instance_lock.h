// An exclusive lock on a file that a process holds for as long as it lives,
// so that one launcher at a time works on a user's data. The system drops
// the lock when the process ends in any way, a crash or a kill included, so
// no stale lock is ever left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace os {

class InstanceLock;

namespace detail {
// POSIX: the lock's file, open for as long as the lock is held, for the
// guard of a process group to keep (Command::shares_lock).
int lock_descriptor(const InstanceLock& lock);
}  // namespace detail

class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  struct Handle;

 private:
  friend std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(
      const std::filesystem::path& file);
  friend int detail::lock_descriptor(const InstanceLock& lock);
  explicit InstanceLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Takes the lock on `file`, which is made when missing (its directory must
// exist), and writes this process's id into it for whoever finds it held.
// Nothing (an empty optional) when another process holds it.
std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(
    const std::filesystem::path& file);

// The process id that the holder of the lock on `file` wrote into it; none
// while the file holds none (the holder may not have written it yet).
std::optional<std::uint32_t> lock_holder(const std::filesystem::path& file);

// Whether the process with this id still runs.
bool process_alive(std::uint32_t pid);

namespace detail {

// The holder's id as the file holds it: decimal digits and a line feed; a
// file cut short or garbled holds none.
std::optional<std::uint32_t> parse_lock_holder(std::string_view text);
// What the holder writes.
std::string lock_holder_text(std::uint32_t pid);

}  // namespace detail

}  // namespace os
