// The autostart entry of Windows: a value under the user's Run key, named
// after the product, holding the quoted path of the executable.
#include <windows.h>

#include <cstring>
#include <string>

#include "app/manifest.h"
#include "os/log.h"
#include "os/paths.h"
#include "os/win32.h"
#include "setup/autostart.h"
#include "setup/installation_access.h"

namespace setup {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Explorer keeps whether a Run value may start: Task Manager's Startup
// tab and Settings' Startup page write it, and Explorer skips a value it
// marks disabled.
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The value's form: a first byte that is even when the value may start and
// odd when it may not (Task Manager writes 2 and 3), three zero bytes, and
// the FILETIME of the user's turning it off (zero when on).
constexpr DWORD kApprovedSize = 12;
constexpr BYTE kApprovedOn = 0x02;
constexpr BYTE kApprovedOff = 0x03;

class UniqueKey {
 public:
  UniqueKey() = default;
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

bool write_run_value() {
  const auto program = os::executable_path();
  if (!program) return false;
  // Quoted: the Run key's value is a command line, and the path may hold
  // spaces.
  const std::wstring command = L"\"" + program->native() + L"\"";
  const std::wstring name = os::to_wide(app::app_manifest.product_name);

  UniqueKey run;
  // Opened, never created: Windows always has the key, and a user or a
  // policy that removed it did not want programs started from it.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_WRITE, run.out()) != ERROR_SUCCESS) {
    return false;
  }
  // The size in bytes includes the terminating NUL.
  const DWORD size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(run.get(), name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()), size) == ERROR_SUCCESS;
}

std::unexpected<std::string> failure(const std::string& what, LSTATUS status) {
  return std::unexpected(what + ": " + os::os_error_text(static_cast<int>(status)));
}

}  // namespace

std::expected<bool, std::string> autostart_enabled() {
  const std::wstring name = os::to_wide(app::app_manifest.product_name);
  // Without the Run value nothing starts at logon.
  DWORD type = 0;
  LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_ANY, &type, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return failure("cannot read the Run value", status);
  BYTE approved[64] = {};
  DWORD size = sizeof approved;
  status = ::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr,
                          approved, &size);
  // Explorer starts a Run value it has no word on.
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) return failure("cannot read the StartupApproved value", status);
  return size == 0 || (approved[0] & 1) == 0;
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
  if (enabled) {
    if (const auto program = os::executable_path()) {
      if (const auto open = changeable_by_others(*program)) {
        return std::unexpected(changeable_installation_text(*open));
      }
    }
  }
  // Turned on, the Run value must be there to be approved.
  if (enabled && !write_run_value()) return std::unexpected("cannot write the Run value");
  UniqueKey approved;
  const LSTATUS opened =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, approved.out(), nullptr);
  if (opened != ERROR_SUCCESS) return failure("cannot open the StartupApproved key", opened);
  BYTE value[kApprovedSize] = {enabled ? kApprovedOn : kApprovedOff};
  if (!enabled) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    std::memcpy(value + 4, &now, sizeof now);
  }
  const std::wstring name = os::to_wide(app::app_manifest.product_name);
  const LSTATUS written =
      ::RegSetValueExW(approved.get(), name.c_str(), 0, REG_BINARY, value, kApprovedSize);
  if (written != ERROR_SUCCESS) return failure("cannot write the StartupApproved value", written);
  return {};
}

void register_autostart(const os::Log& log) {
  // Starting at logon is a convenience: no failure here, not even running
  // out of memory, may stop the launcher or clutter its output.
  try {
    // On a shared machine another account could swap the program for its
    // own, which would then run as this user at every logon.
    if (const auto program = os::executable_path()) {
      if (const auto open = changeable_by_others(*program)) {
        log.err("Autostart not registered: " + changeable_installation_text(*open));
        return;
      }
    }
    if (write_run_value()) log.out("Autostart registered");
  } catch (...) {
  }
}

}  // namespace setup
