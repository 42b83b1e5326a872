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

#include <cerrno>
#include <thread>

#include "os/directory_watch.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace os {
namespace {

// The entries of `dirs`, each as what tells one file under a name from
// another: name, device, inode, size and modification time.
std::vector<std::string> stamps_of(const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::string> stamps;
  for (const auto& dir : dirs) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      stamps.push_back(dir.native() + " (not readable)");
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      stamps.push_back((dir / name).native() + '\0' + std::to_string(info.st_dev) + ' ' +
                       std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) + ' ' +
                       std::to_string(info.st_mtim.tv_sec) + '.' +
                       std::to_string(info.st_mtim.tv_nsec));
    }
    ::closedir(listing);
  }
  return stamps;
}

}  // namespace

struct DirectoryWatch::Impl {
  std::vector<std::filesystem::path> dirs;
  UniqueFd inotify;
  UniqueFd stop;  // an eventfd: written to end the thread
  std::optional<detail::Settling> settling;
  std::thread thread;

  void run() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const auto wait = settling->wait();
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait ? static_cast<int>(wait->count()) : -1);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        // All that is queued; each read says only that something changed.
        while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
        }
        settling->noticed();
        continue;
      }
      settling->look();
    }
  }
};

std::expected<DirectoryWatch, std::string> DirectoryWatch::start(
    const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds quiet,
    std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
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
  impl->settling.emplace(
      quiet, [dirs = impl->dirs] { return stamps_of(dirs); }, std::move(changed));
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
