#include "shell/win32/tray_win32.h"

#include <algorithm>
#include <vector>

#include "os/text.h"
#include "os/win32.h"

namespace shell::win32 {
namespace {

struct MenuDestroyer {
  void operator()(HMENU menu) const { ::DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// The notification area's texts are fixed arrays (the tooltip holds 127
// characters and the terminator); a longer text is cut rather than refused,
// never inside a character made of two UTF-16 units.
template <std::size_t N>
void copy_cut(wchar_t (&field)[N], std::string_view text) {
  const std::wstring wide = os::to_wide(text);
  std::size_t count = std::min(wide.size(), N - 1);
  if (count < wide.size() && count > 0 && IS_HIGH_SURROGATE(wide[count - 1])) --count;
  std::copy_n(wide.data(), count, field);
  field[count] = L'\0';
}

void set_tip(NOTIFYICONDATAW& data, std::string_view tooltip) { copy_cut(data.szTip, tooltip); }

std::vector<NotifyIcon*>& live_icons() {
  static std::vector<NotifyIcon*> icons;
  return icons;
}

}  // namespace

std::expected<std::unique_ptr<NotifyIcon>, std::string> NotifyIcon::create(HWND owner, UINT id,
                                                                           HICON icon,
                                                                           TrayIconSpec spec) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = id;
  // Version 4 draws no tooltip of its own unless asked to (NIF_SHOWTIP).
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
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
  live_icons().push_back(created.get());
  return created;
}

NotifyIcon::~NotifyIcon() {
  std::erase(live_icons(), this);
  ::Shell_NotifyIconW(NIM_DELETE, &data_);
}

NotifyIcon* NotifyIcon::first() { return live_icons().empty() ? nullptr : live_icons().front(); }

std::expected<void, std::string> NotifyIcon::show_balloon(std::string_view title,
                                                          std::string_view text) {
  // Only the notification's own fields: the icon's stored data never
  // carries them, or the balloon would come back with every re-add.
  NOTIFYICONDATAW balloon = data_;
  balloon.uFlags = NIF_INFO;
  copy_cut(balloon.szInfoTitle, title);
  copy_cut(balloon.szInfo, text.empty() ? std::string_view(" ") : text);
  // The application's own icon, as the tray shows it.
  balloon.dwInfoFlags = NIIF_USER;
  ::SetLastError(ERROR_SUCCESS);
  if (!::Shell_NotifyIconW(NIM_MODIFY, &balloon)) {
    const DWORD error = ::GetLastError();
    std::string message = "the notification area refused the notification";
    if (error != ERROR_SUCCESS) message += ": " + os::os_error_text(static_cast<int>(error));
    return std::unexpected(message);
  }
  return {};
}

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

void NotifyIcon::set_tooltip(std::string_view tooltip) {
  set_tip(data_, tooltip);
  spec_.tooltip = tooltip;
  NOTIFYICONDATAW tip = data_;
  tip.uFlags = NIF_TIP | NIF_SHOWTIP;
  ::Shell_NotifyIconW(NIM_MODIFY, &tip);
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
    if (spec_.menu[i].label.empty()) {
      ::AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu.get(), MF_STRING, i + 1, os::to_wide(spec_.menu[i].label).c_str());
    }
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
