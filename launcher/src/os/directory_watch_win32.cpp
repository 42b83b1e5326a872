// Change notifications on the directories, waited for on a thread of the
// watch's own. Windows keeps a running program's files from being replaced,
// so an installer closes the launcher first (and starts it again); the watch
// speaks up only for files replaced around a running launcher by other
// means.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <tuple>

#include "os/directory_watch.h"
#include "os/win32.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// What tells one file under a name from another: a file renamed over
// another keeps its own creation time.
struct Stamp {
  std::wstring name;
  FILETIME created;
  FILETIME written;
  DWORD size_high;
  DWORD size_low;
  auto key() const {
    return std::tie(name, created.dwHighDateTime, created.dwLowDateTime, written.dwHighDateTime,
                    written.dwLowDateTime, size_high, size_low);
  }
  bool operator==(const Stamp& other) const { return key() == other.key(); }
};

std::vector<Stamp> stamps_of(const std::vector<std::filesystem::path>& dirs) {
  std::vector<Stamp> stamps;
  for (const auto& dir : dirs) {
    WIN32_FIND_DATAW found{};
    const HANDLE listing = ::FindFirstFileW((dir / L"*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
      stamps.push_back({dir.native(), {}, {}, 0, 0});  // gone, or not readable
      continue;
    }
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      stamps.push_back({(dir / name).native(), found.ftCreationTime, found.ftLastWriteTime,
                        found.nFileSizeHigh, found.nFileSizeLow});
    } while (::FindNextFileW(listing, &found));
    ::FindClose(listing);
  }
  std::ranges::sort(stamps, {}, &Stamp::key);
  return stamps;
}

}  // namespace

struct DirectoryWatch::Impl {
  std::vector<std::filesystem::path> dirs;
  std::chrono::milliseconds quiet;
  std::function<void()> changed;
  std::vector<UniqueHandle> notifications;  // one per directory, then the stop event last
  std::vector<Stamp> before;
  std::thread thread;

  void run() {
    std::vector<HANDLE> handles;
    for (const auto& handle : notifications) handles.push_back(handle.get());
    const DWORD stop_index = static_cast<DWORD>(handles.size() - 1);
    std::optional<Clock::time_point> settles;
    for (;;) {
      DWORD timeout = INFINITE;
      if (settles) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*settles - Clock::now());
        timeout = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
      }
      const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, timeout);
      if (woke == WAIT_OBJECT_0 + stop_index || woke == WAIT_FAILED) return;
      if (woke < WAIT_OBJECT_0 + stop_index) {
        ::FindNextChangeNotification(handles[woke - WAIT_OBJECT_0]);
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
  for (const auto& dir : dirs) {
    UniqueHandle notification(::FindFirstChangeNotificationW(
        dir.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
            FILE_NOTIFY_CHANGE_LAST_WRITE));
    if (!notification) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
      return std::unexpected("cannot watch " + path_text(dir) + ": " +
                             os_error_text(static_cast<int>(error)));
    }
    impl->dirs.push_back(dir);
    impl->notifications.push_back(std::move(notification));
  }
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  impl->notifications.push_back(std::move(stop));
  impl->before = stamps_of(impl->dirs);
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return DirectoryWatch(std::move(impl));
}

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;

DirectoryWatch::~DirectoryWatch() {
  if (!impl_) return;
  ::SetEvent(impl_->notifications.back().get());
  impl_->thread.join();
}

}  // namespace os
