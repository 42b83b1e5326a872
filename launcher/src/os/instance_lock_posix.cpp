#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "os/instance_lock.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace os {

struct InstanceLock::Handle {
  UniqueFd fd;
  UniqueFd directory;  // the data directory, locked too: see try_lock_instance
};

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

namespace {

// Whether `file` still names the file open as `fd`: one removed or renamed
// away between the open and the lock (by the launcher before, ending, or by
// anyone) is no lock on the file the next start opens.
bool still_named(const std::filesystem::path& file, int fd) {
  struct stat named {
  }, held{};
  return ::stat(file.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(
    const std::filesystem::path& file) {
  UniqueFd fd;
  for (int tries = 0;; ++tries) {
    // flock rather than a record lock: it belongs to the open file, so a
    // second open in this very process is refused as another process
    // would be.
    fd.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      return std::unexpected(diagnostic_form(path_text(file)) + ": " + os_error_text(errno));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
      if (errno != EINTR) {
        return std::unexpected(diagnostic_form(path_text(file)) + ": " + os_error_text(errno));
      }
    }
    if (still_named(file, fd.get())) break;
    if (tries == 10) {
      return std::unexpected(diagnostic_form(path_text(file)) +
                             ": the file keeps being replaced while it is locked");
    }
  }
  // The file can be renamed or removed while it is held, and the next
  // start would then lock a new file under its name: the directory that
  // holds the data is locked as well, and whoever holds it holds the data.
  UniqueFd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    return std::unexpected(diagnostic_form(path_text(file.parent_path())) + ": " +
                           os_error_text(errno));
  }
  while (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    if (errno != EINTR) {
      return std::unexpected(diagnostic_form(path_text(file.parent_path())) + ": " +
                             os_error_text(errno));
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
  auto handle = std::make_unique<InstanceLock::Handle>();
  handle->fd = std::move(fd);
  handle->directory = std::move(directory);
  return std::optional<InstanceLock>(InstanceLock(std::move(handle)));
}

namespace detail {

int lock_descriptor(const InstanceLock& lock) { return lock.handle_->fd.get(); }

}  // namespace detail

namespace {

// The process that holds a flock on `path` now, from the kernel's table of
// locks ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF").
std::optional<std::uint32_t> flock_holder(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(status.st_dev),
                ::minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && where == wanted) return static_cast<std::uint32_t>(std::stoul(pid));
  }
  return std::nullopt;
}

}  // namespace

// The holder of the data directory's lock, as the kernel knows it: right
// even while the holder has not written its id yet (the file still names
// the run before) and after the file was replaced. Otherwise the id written
// in the file: a launcher of an earlier version locks only the file, and a
// killed launcher's lock lasts in its backend's guard.
std::optional<std::uint32_t> lock_holder(const std::filesystem::path& file) {
  if (auto holder = flock_holder(file.parent_path())) return holder;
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
