#include <windows.h>

#include "os/instance_lock.h"
#include "os/win32.h"

namespace os {
namespace {

// The byte that is locked lies far past the holder's id, so that the next
// start can still read the id while the lock is held.
constexpr DWORD kLockedOffset = 0x40000000;

std::string file_error(const std::filesystem::path& file) {
  return diagnostic_form(path_text(file)) + ": " +
         os_error_text(static_cast<int>(::GetLastError()));
}

}  // namespace

struct InstanceLock::Handle {
  UniqueHandle file;
};

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(
    const std::filesystem::path& file) {
  // Not inheritable: a child holding a copy would hold the lock past the
  // launcher's end (the backend dies with the launcher's job anyway). Not
  // shared for deletion: while it is held, the file can be neither renamed
  // nor deleted, so the next start cannot find a new, unlocked file under
  // its name and run a second backend on the same data.
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::unexpected(file_error(file));
  OVERLAPPED region{};
  region.Offset = kLockedOffset;
  if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &region)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<InstanceLock>();
    return std::unexpected(file_error(file));
  }
  // The id is a courtesy to the next start, which names it if this process
  // stops answering; the lock holds without it.
  const std::string pid = detail::lock_holder_text(::GetCurrentProcessId());
  DWORD written = 0;
  if (::SetEndOfFile(handle.get())) {
    ::WriteFile(handle.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  auto held = std::make_unique<InstanceLock::Handle>();
  held->file = std::move(handle);
  return std::optional<InstanceLock>(InstanceLock(std::move(held)));
}

std::optional<std::uint32_t> lock_holder(const std::filesystem::path& file) {
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::nullopt;
  char text[32];
  DWORD read = 0;
  if (!::ReadFile(handle.get(), text, sizeof text, &read, nullptr) || read == 0) {
    return std::nullopt;
  }
  return detail::parse_lock_holder(std::string_view(text, read));
}

bool process_alive(std::uint32_t pid) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace os
