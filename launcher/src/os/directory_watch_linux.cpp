// inotify on the directories, read on a thread of the watch's own. A file
// replaced the way package managers replace files (a new file renamed over
// the old) is a new inode under the old name, which the entries' stamps
// show even when its size and date are the old file's (a reproducible
// build of another version).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <tuple>

#include "os/directory_watch.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// What tells one file under a name from another.
struct Stamp {
  std::string name;
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  auto key() const { return std::tie(name, device, inode, size, modified_ns); }
  bool operator==(const Stamp& other) const { return key() == other.key(); }
};

std::vector<Stamp> stamps_of(const std::vector<std::filesystem::path>& dirs) {
  std::vector<Stamp> stamps;
  for (const auto& dir : dirs) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      stamps.push_back({dir.native(), 0, 0, -1, 0});  // gone, or not readable
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      stamps.push_back({(dir / name).native(), info.st_dev, info.st_ino, info.st_size,
                        info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec});
    }
    ::closedir(listing);
  }
  std::ranges::sort(stamps, {}, &Stamp::key);
  return stamps;
}

}  // namespace

struct DirectoryWatch::Impl {
  std::vector<std::filesystem::path> dirs;
  std::chrono::milliseconds quiet;
  std::function<void()> changed;
  UniqueFd inotify;
  UniqueFd stop;  // an eventfd: written to end the thread
  std::vector<Stamp> before;
  std::thread thread;

  void run() {
    std::optional<Clock::time_point> settles;  // a change was seen and is not yet told
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      int timeout = -1;
      if (settles) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*settles - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        // All that is queued; each read says only that something changed.
        while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
        }
        settles = Clock::now() + quiet;
        continue;
      }
      if (settles && Clock::now() >= *settles) {
        settles.reset();
        auto now = stamps_of(dirs);
        if (now != before) {
          before = std::move(now);
          changed();
        }
      }
    }
  }
};

std::expected<DirectoryWatch, std::string> DirectoryWatch::start(
    const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds quiet,
    std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
  impl->quiet = quiet;
  impl->changed = std::move(changed);
  impl->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl->inotify) return std::unexpected(os_error_text(errno));
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) return std::unexpected(os_error_text(errno));
  constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  for (const auto& dir : dirs) {
    if (::inotify_add_watch(impl->inotify.get(), dir.c_str(), kChanges | IN_ONLYDIR) >= 0) {
      impl->dirs.push_back(dir);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected("cannot watch " + path_text(dir) + ": " + os_error_text(errno));
    }
  }
  impl->before = stamps_of(impl->dirs);
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return DirectoryWatch(std::move(impl));
}

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;

DirectoryWatch::~DirectoryWatch() {
  if (!impl_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->stop.get(), &one, sizeof one);
  impl_->thread.join();
}

}  // namespace os
