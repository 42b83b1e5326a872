#include "shell/win32/open_request.h"

#include "os/text.h"
#include "os/win32.h"
#include "shell/instance.h"

namespace shell {
namespace win32 {
namespace {

// The hidden window of process `pid`. Only the windows of this desktop are
// found, which is this session's: a window of another session or user is
// never asked, whatever its class.
HWND message_window_of(std::uint32_t pid) {
  for (HWND window = ::FindWindowExW(nullptr, nullptr, kMessageWindowClass, nullptr);
       window != nullptr; window = ::FindWindowExW(nullptr, window, kMessageWindowClass, nullptr)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == pid) return window;
  }
  return nullptr;
}

}  // namespace

UINT open_request_message(std::string_view identifier) {
  return ::RegisterWindowMessageW(os::to_wide(std::string(identifier) + ".open").c_str());
}

}  // namespace win32

std::expected<std::uint32_t, std::string> ask_to_open(std::string_view identifier,
                                                      std::uint32_t pid,
                                                      std::chrono::milliseconds timeout) {
  const UINT message = win32::open_request_message(identifier);
  if (message == 0) return std::unexpected(os::os_error_text(static_cast<int>(::GetLastError())));
  HWND window = win32::message_window_of(pid);
  if (window == nullptr) return std::unexpected("its window is not there (yet)");
  // The user started this process, so it may take the foreground; the
  // running launcher is about to show a window or a browser for the user.
  ::AllowSetForegroundWindow(pid);
  DWORD_PTR answer = 0;
  if (::SendMessageTimeoutW(
          window, message, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
          static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1)),
          &answer) == 0) {
    const DWORD error = ::GetLastError();
    return std::unexpected(error == ERROR_TIMEOUT || error == 0
                               ? std::string("it did not answer in time")
                               : os::os_error_text(static_cast<int>(error)));
  }
  return static_cast<std::uint32_t>(answer);
}

}  // namespace shell
