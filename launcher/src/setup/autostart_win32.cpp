// The autostart entry of Windows: a value under the user's Run key, named
// after the product, holding the quoted path of the executable.
#include <windows.h>

#include <string>

#include "app/manifest.h"
#include "os/log.h"
#include "os/paths.h"
#include "os/win32.h"
#include "setup/autostart.h"

namespace setup {
namespace {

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
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_WRITE, run.out()) != ERROR_SUCCESS) {
    return false;
  }
  // The size in bytes includes the terminating NUL.
  const DWORD size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(run.get(), name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()), size) == ERROR_SUCCESS;
}

}  // namespace

void register_autostart() {
  // Starting at logon is a convenience: no failure here, not even running
  // out of memory, may stop the launcher or clutter its output.
  try {
    if (write_run_value()) os::log_out("[KIVO] Autostart registered");
  } catch (...) {
  }
}

}  // namespace setup
