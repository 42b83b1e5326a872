// Change notifications on the directories, waited for on a thread of the
// watch's own. Windows keeps a running program's files from being replaced,
// so an installer closes the launcher first (and starts it again); the watch
// speaks up only for files replaced around a running launcher by other
// means.
#include <windows.h>

#include <thread>

#include "os/directory_watch.h"
#include "os/win32.h"

namespace os {
namespace {

// The entries of `dirs`, each as what tells one file under a name from
// another: a file renamed over another keeps its own creation time.
std::vector<std::string> stamps_of(const std::vector<std::filesystem::path>& dirs) {
  const auto number = [](const FILETIME& time) {
    return std::to_string((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                          time.dwLowDateTime);
  };
  std::vector<std::string> stamps;
  for (const auto& dir : dirs) {
    WIN32_FIND_DATAW found{};
    const HANDLE listing = ::FindFirstFileW((dir / L"*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
      stamps.push_back(from_wide(dir.native()) + " (not readable)");
      continue;
    }
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      stamps.push_back(from_wide((dir / name).native()) + '\0' + number(found.ftCreationTime) +
                       ' ' + number(found.ftLastWriteTime) + ' ' +
                       std::to_string(found.nFileSizeHigh) + ' ' +
                       std::to_string(found.nFileSizeLow));
    } while (::FindNextFileW(listing, &found));
    ::FindClose(listing);
  }
  return stamps;
}

}  // namespace

struct DirectoryWatch::Impl {
  std::vector<std::filesystem::path> dirs;
  std::vector<UniqueHandle> notifications;  // one per directory, then the stop event last
  std::optional<detail::Settling> settling;
  std::thread thread;

  void run() {
    std::vector<HANDLE> handles;
    for (const auto& handle : notifications) handles.push_back(handle.get());
    const DWORD stop_index = static_cast<DWORD>(handles.size() - 1);
    for (;;) {
      const auto wait = settling->wait();
      const DWORD woke =
          ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                   wait ? static_cast<DWORD>(wait->count()) : INFINITE);
      if (woke == WAIT_OBJECT_0 + stop_index || woke == WAIT_FAILED) return;
      if (woke < WAIT_OBJECT_0 + stop_index) {
        ::FindNextChangeNotification(handles[woke - WAIT_OBJECT_0]);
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
  impl->settling.emplace(
      quiet, [dirs = impl->dirs] { return stamps_of(dirs); }, std::move(changed));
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
