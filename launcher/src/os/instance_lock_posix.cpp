#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/guard_files.h"
#include "os/instance_lock.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace os {

struct InstanceLock::Handle {
  UniqueFd fd;
  ~Handle() {
    if (fd) detail::keep_open_in_guards(-1);
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(
    const std::filesystem::path& file) {
  // flock rather than a record lock: it belongs to the open file, so a
  // second open in this very process is refused as another process would be.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(diagnostic_form(path_text(file)) + ": " + os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    if (errno != EINTR) {
      return std::unexpected(diagnostic_form(path_text(file)) + ": " + os_error_text(errno));
    }
  }
  // Made 0400 under a umask of 0377, the file could not be opened again by
  // the next start, which would then run without the lock; it is the
  // user's alone either way.
  (void)::fchmod(fd.get(), 0600);
  // The id is a courtesy to the next start, which names it if this process
  // stops answering; the lock holds without it.
  const std::string pid = detail::lock_holder_text(static_cast<std::uint32_t>(::getpid()));
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  // A backend that outlives the launcher (its guard stopping it after the
  // launcher was killed) still works on the data the lock stands for.
  detail::keep_open_in_guards(fd.get());
  auto handle = std::make_unique<InstanceLock::Handle>();
  handle->fd = std::move(fd);
  return std::optional<InstanceLock>(InstanceLock(std::move(handle)));
}

std::optional<std::uint32_t> lock_holder(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char text[32];
  const ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  return detail::parse_lock_holder(std::string_view(text, static_cast<std::size_t>(n)));
}

bool process_alive(std::uint32_t pid) {
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace os
