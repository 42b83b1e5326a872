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

// The notification area shows one text: the whole tooltip.
void set_tip(NOTIFYICONDATAW& data, const TrayTooltip& tooltip) {
  copy_cut(data.szTip, tooltip.text);
}

std::vector<NotifyIcon*>& live_icons() {
  static std::vector<NotifyIcon*> icons;
  return icons;
}

}  // namespace

std::unique_ptr<NotifyIcon> NotifyIcon::create(HWND owner, UINT id, HICON icon, TrayIconSpec spec,
                                               std::string* error) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = id;
  // Version 4 draws no tooltip of its own unless asked to (NIF_SHOWTIP).
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon;
  set_tip(data, spec.tooltip);
  auto created = std::unique_ptr<NotifyIcon>(new NotifyIcon(data, std::move(spec)));
  ::SetLastError(ERROR_SUCCESS);
  if (!created->add() && error != nullptr) {
    const DWORD code = ::GetLastError();
    *error = "the notification area refused the icon";
    if (code != ERROR_SUCCESS) *error += ": " + os::os_error_text(static_cast<int>(code));
  }
  live_icons().push_back(created.get());
  return created;
}

NotifyIcon::~NotifyIcon() {
  std::erase(live_icons(), this);
  if (added_) ::Shell_NotifyIconW(NIM_DELETE, &data_);
}

bool NotifyIcon::add() {
  added_ = ::Shell_NotifyIconW(NIM_ADD, &data_) != FALSE;
  // An add that timed out (Explorer busy at a logon) may have been taken
  // all the same, and another add of the icon is then refused for good: a
  // modify that succeeds says the icon is there.
  if (!added_) {
    const DWORD refusal = ::GetLastError();
    added_ = ::Shell_NotifyIconW(NIM_MODIFY, &data_) != FALSE;
    if (!added_) ::SetLastError(refusal);
  }
  // A new notification area knows nothing of the icon, its version included.
  if (added_) use_version_4();
  return added_;
}

bool NotifyIcon::modify(NOTIFYICONDATAW data, UINT flags) {
  data.uFlags = flags | NIF_TIP | NIF_SHOWTIP;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

NotifyIcon* NotifyIcon::first() { return live_icons().empty() ? nullptr : live_icons().front(); }

std::expected<void, std::string> NotifyIcon::show_balloon(std::string_view title,
                                                          std::string_view text) {
  // Only the notification's own fields: the icon's stored data never
  // carries them, or the balloon would come back with every re-add.
  NOTIFYICONDATAW balloon = data_;
  copy_cut(balloon.szInfoTitle, title);
  copy_cut(balloon.szInfo, text.empty() ? std::string_view(" ") : text);
  // The application's own icon: since Vista NIIF_USER takes it from
  // hBalloonIcon, and shows none when that is empty.
  balloon.dwInfoFlags = NIIF_USER;
  balloon.hBalloonIcon = data_.hIcon;
  if (notification_image_ != nullptr) {
    balloon.hBalloonIcon = notification_image_;
    balloon.dwInfoFlags |= NIIF_LARGE_ICON;
  }
  if (!added_) return std::unexpected("the notification area has not taken the tray icon yet");
  ::SetLastError(ERROR_SUCCESS);
  if (!modify(balloon, NIF_INFO)) {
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

bool NotifyIcon::add_again() {
  // The icon the notification area had is gone with it (Explorer restarted);
  // one it still shows is left as it is.
  if (added_ && ::Shell_NotifyIconW(NIM_MODIFY, &data_)) return true;
  return add();
}

void NotifyIcon::set_image(HICON icon) {
  data_.hIcon = icon;
  if (added_) modify(data_, NIF_ICON);
}

void NotifyIcon::set_tooltip(const TrayTooltip& tooltip) {
  set_tip(data_, tooltip);
  spec_.tooltip = tooltip;
  if (added_) modify(data_, 0);
}

bool NotifyIcon::on_callback(WPARAM wparam, LPARAM lparam, LONG time) {
  const UINT id = version_4_ ? HIWORD(lparam) : static_cast<UINT>(wparam);
  if (id != data_.uID) return false;
  const UINT event = LOWORD(lparam);
  if (version_4_) {
    if (event == NIN_SELECT || event == NIN_KEYSELECT) activate(time);
    // The anchor comes with the message: a menu asked for from the
    // keyboard opens at the icon, not wherever the pointer was left.
    if (event == WM_CONTEXTMENU) {
      show_menu({static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))});
    }
  } else {
    POINT at{};
    ::GetCursorPos(&at);
    if (event == WM_LBUTTONUP) activate(time);
    if (event == WM_RBUTTONUP) show_menu(at);
  }
  return true;
}

void NotifyIcon::activate(LONG time) {
  // Many users double-click tray icons. The second click of a double-click
  // is not a second request: one browser tab is opened, not two. Measured
  // between the clicks themselves: opening the browser for the first may
  // take longer than a double-click.
  const bool second_click =
      last_activation_ &&
      static_cast<DWORD>(time) - static_cast<DWORD>(*last_activation_) <= ::GetDoubleClickTime();
  last_activation_ = time;
  if (!second_click && spec_.on_activate) spec_.on_activate();
}

void NotifyIcon::show_menu(POINT at) {
  if (spec_.menu.empty()) return;
  UniqueMenu menu(::CreatePopupMenu());
  if (!menu) return;
  for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
    // Command 0 means "nothing chosen", so items count from 1.
    if (spec_.menu[i].label.empty()) {
      ::AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    } else {
      // Asked now: the setting behind a check item may have changed since.
      const UINT checked =
          spec_.menu[i].checked && spec_.menu[i].checked() ? MF_CHECKED : MF_UNCHECKED;
      ::AppendMenuW(menu.get(), MF_STRING | checked, i + 1,
                    os::to_wide(spec_.menu[i].label).c_str());
    }
  }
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
