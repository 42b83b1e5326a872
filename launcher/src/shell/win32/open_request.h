// Windows: the message side of shell/instance.h. The running launcher's
// hidden window answers a message registered under the application's
// identifier; the next start finds that window by its class and by the
// process that holds the lock. Windows files only.
#pragma once

#include <windows.h>

#include <string_view>

namespace shell::win32 {

// The class of the hidden window that runs posted tasks and the tray.
inline constexpr wchar_t kMessageWindowClass[] = L"WendraServerMessages";

// The message that asks the running launcher to open; the window's answer
// is the handler's number.
UINT open_request_message(std::string_view identifier);

}  // namespace shell::win32
