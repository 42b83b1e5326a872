#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "shell/modules/notification_module.h"
#include "shell/win32/tray_win32.h"

namespace {

std::optional<std::expected<void, std::string>> notify(std::string title, std::string body) {
  std::optional<std::expected<void, std::string>> outcome;
  shell::send_desktop_notification("Wendra Server", std::move(title), std::move(body),
                                   [&](std::expected<void, std::string> sent) { outcome = sent; });
  return outcome;
}

// Notifications come from the tray icon: none without one, and any text,
// however long, is shown cut rather than refused.
TEST(WindowsNotification, ComesFromTheFirstTrayIconWhileThereIsOne) {
  auto none = notify("Backend", "ready");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::unexpected("no notification shown: the tray icon is not there"));

  const HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(owner, nullptr);
  {
    std::string refused;
    auto icon = shell::win32::NotifyIcon::create(
        owner, 1, ::LoadIconW(nullptr, IDI_APPLICATION),
        shell::TrayIconSpec{{"Wendra Server", "Wendra Server"}, {}, {}}, &refused);
    ASSERT_TRUE(icon->added()) << refused;
    EXPECT_EQ(shell::win32::NotifyIcon::first(), icon.get());
    // Past the system's 63 and 255 characters, and cut between the two
    // halves of a character outside the BMP if cut by units.
    std::string long_title(62, 't');
    long_title += "\xF0\x9F\x98\x80";
    auto shown = notify(long_title, std::string(1000, 'b'));
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->has_value()) << shown->error();
    auto untitled = notify("Backend", "");
    ASSERT_TRUE(untitled.has_value());
    EXPECT_TRUE(untitled->has_value());
  }
  EXPECT_EQ(shell::win32::NotifyIcon::first(), nullptr);
  ::DestroyWindow(owner);
}

// A notification area that is not there yet, as at a logon: a window of
// the taskbar's class, newer than Explorer's and so found first, that
// refuses every request for as long as it exists.
class RefusingNotificationArea {
 public:
  RefusingNotificationArea() {
    WNDCLASSW tray_class{};
    tray_class.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
      return message == WM_COPYDATA ? LRESULT{FALSE}
                                    : ::DefWindowProcW(hwnd, message, wparam, lparam);
    };
    tray_class.hInstance = ::GetModuleHandleW(nullptr);
    tray_class.lpszClassName = L"Shell_TrayWnd";
    ::RegisterClassW(&tray_class);
    window_ = ::CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                tray_class.hInstance, nullptr);
  }
  ~RefusingNotificationArea() { gone(); }
  RefusingNotificationArea(const RefusingNotificationArea&) = delete;
  RefusingNotificationArea& operator=(const RefusingNotificationArea&) = delete;
  bool there() const { return window_ != nullptr; }
  void gone() {
    if (window_ != nullptr) ::DestroyWindow(std::exchange(window_, nullptr));
  }

 private:
  HWND window_ = nullptr;
};

HWND message_window() {
  return ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

// At logon the notification area may refuse an icon; the icon is kept, says
// why, and shows once an offer again is taken.
TEST(WindowsTrayIcon, ARefusedIconIsKeptAndTakenWhenOfferedAgain) {
  const HWND owner = message_window();
  ASSERT_NE(owner, nullptr);
  const HICON image = ::LoadIconW(nullptr, IDI_APPLICATION);
  RefusingNotificationArea not_ready;
  ASSERT_TRUE(not_ready.there());
  std::string refused;
  auto icon = shell::win32::NotifyIcon::create(owner, 7, image, {"icon", {}, {}}, &refused);
  ASSERT_FALSE(icon->added());
  EXPECT_TRUE(refused.starts_with("the notification area refused the icon")) << refused;
  EXPECT_EQ(icon->show_balloon("Backend", "ready"),
            std::unexpected("the notification area has not taken the tray icon yet"));
  // Kept for the add, sent nowhere.
  icon->set_tooltip({.text = "Wendra Server\nStopped", .title = "Wendra Server — Stopped"});

  not_ready.gone();
  ASSERT_TRUE(icon->add_again());
  EXPECT_TRUE(icon->added());
  EXPECT_TRUE(icon->show_balloon("Backend", "ready").has_value());
  // Offered again while shown (Explorer said "TaskbarCreated" without
  // having lost it): it stays, once.
  EXPECT_TRUE(icon->add_again());
  icon.reset();
  ::DestroyWindow(owner);
}

// An add that timed out may have been taken all the same; the next add of
// the icon is refused ("already there"), and the icon is the program's: the
// same window and number as one the area shows.
TEST(WindowsTrayIcon, AnIconTheAreaHasDespiteARefusedAddIsTakenAsThere) {
  const HWND owner = message_window();
  ASSERT_NE(owner, nullptr);
  const HICON image = ::LoadIconW(nullptr, IDI_APPLICATION);
  auto taken = shell::win32::NotifyIcon::create(owner, 7, image, {"taken", {}, {}});
  ASSERT_TRUE(taken->added());
  std::string refused;
  auto icon = shell::win32::NotifyIcon::create(owner, 7, image, {"icon", {}, {}}, &refused);
  EXPECT_TRUE(icon->added()) << refused;
  EXPECT_EQ(refused, "");
  EXPECT_TRUE(icon->show_balloon("Backend", "ready").has_value());
  icon.reset();
  taken.reset();
  ::DestroyWindow(owner);
}

}  // namespace
