#include "shell/win32/tray_win32.h"

#include <algorithm>

#include "os/text.h"
#include "os/win32.h"

namespace shell::win32 {
namespace {

struct MenuDestroyer {
  void operator()(HMENU menu) const { ::DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// szTip holds 127 characters and the terminator; a longer tooltip is cut
// rather than refused.
void set_tip(NOTIFYICONDATAW& data, std::string_view tooltip) {
  const std::wstring tip = os::to_wide(tooltip);
  const std::size_t count = std::min(tip.size(), std::size(data.szTip) - 1);
  std::copy_n(tip.data(), count, data.szTip);
  data.szTip[count] = L'\0';
}

}  // namespace

std::expected<std::unique_ptr<NotifyIcon>, std::string> NotifyIcon::create(HWND owner, UINT id,
                                                                           HICON icon,
                                                                           TrayIconSpec spec) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon;
  set_tip(data, spec.tooltip);
  ::SetLastError(ERROR_SUCCESS);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
    const DWORD error = ::GetLastError();
    std::string text = "the notification area refused the icon";
    if (error != ERROR_SUCCESS) text += ": " + os::os_error_text(static_cast<int>(error));
    return std::unexpected(text);
  }
  auto created = std::unique_ptr<NotifyIcon>(new NotifyIcon(data, std::move(spec)));
  created->use_version_4();
  return created;
}

NotifyIcon::~NotifyIcon() { ::Shell_NotifyIconW(NIM_DELETE, &data_); }

void NotifyIcon::use_version_4() {
  NOTIFYICONDATAW version = data_;
  version.uVersion = NOTIFYICON_VERSION_4;
  version_4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &version) != FALSE;
}

void NotifyIcon::add_again() {
  // The new notification area knows nothing of the icon, its version included.
  if (::Shell_NotifyIconW(NIM_ADD, &data_)) use_version_4();
}

void NotifyIcon::set_image(HICON icon) {
  data_.hIcon = icon;
  NOTIFYICONDATAW image = data_;
  image.uFlags = NIF_ICON;
  ::Shell_NotifyIconW(NIM_MODIFY, &image);
}

bool NotifyIcon::on_callback(WPARAM wparam, LPARAM lparam) {
  const UINT id = version_4_ ? HIWORD(lparam) : static_cast<UINT>(wparam);
  if (id != data_.uID) return false;
  const UINT event = LOWORD(lparam);
  if (version_4_) {
    if (event == NIN_SELECT || event == NIN_KEYSELECT) activate();
    if (event == WM_CONTEXTMENU) show_menu();
  } else {
    if (event == WM_LBUTTONUP) activate();
    if (event == WM_RBUTTONUP) show_menu();
  }
  return true;
}

void NotifyIcon::activate() {
  // Many users double-click tray icons. The second click of a double-click
  // is not a second request: one browser tab is opened, not two.
  const ULONGLONG now = ::GetTickCount64();
  const bool second_click =
      last_activation_ != 0 && now - last_activation_ <= ::GetDoubleClickTime();
  last_activation_ = now;
  if (!second_click && spec_.on_activate) spec_.on_activate();
}

void NotifyIcon::show_menu() {
  if (spec_.menu.empty()) return;
  UniqueMenu menu(::CreatePopupMenu());
  if (!menu) return;
  for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
    // Command 0 means "nothing chosen", so items count from 1.
    ::AppendMenuW(menu.get(), MF_STRING, i + 1, os::to_wide(spec_.menu[i].label).c_str());
  }
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks
  // elsewhere, and the posted message lets it close on the next click too.
  ::SetForegroundWindow(data_.hWnd);
  const UINT chosen =
      static_cast<UINT>(::TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                         at.x, at.y, 0, data_.hWnd, nullptr));
  ::PostMessageW(data_.hWnd, WM_NULL, 0, 0);
  // The handler may end the program's loop; the menu is gone by then.
  menu.reset();
  if (chosen >= 1 && chosen <= spec_.menu.size() && spec_.menu[chosen - 1].on_click) {
    spec_.menu[chosen - 1].on_click();
  }
}

}  // namespace shell::win32
