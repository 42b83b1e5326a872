#include <windows.h>
#include <gtest/gtest.h>

#include <optional>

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

// At logon the notification area may refuse an icon; the icon is kept, says
// why, and shows once an offer again is taken. The refusal here: the same
// window and number as an icon the area shows already.
TEST(WindowsTrayIcon, ARefusedIconIsKeptAndTakenWhenOfferedAgain) {
  const HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(owner, nullptr);
  const HICON image = ::LoadIconW(nullptr, IDI_APPLICATION);
  auto first = shell::win32::NotifyIcon::create(owner, 7, image, {"first", {}, {}});
  ASSERT_TRUE(first->added());
  std::string refused;
  auto second = shell::win32::NotifyIcon::create(owner, 7, image, {"second", {}, {}}, &refused);
  ASSERT_FALSE(second->added());
  EXPECT_TRUE(refused.starts_with("the notification area refused the icon")) << refused;
  EXPECT_EQ(second->show_balloon("Backend", "ready"),
            std::unexpected("the notification area has not taken the tray icon yet"));
  // Kept for the add, sent nowhere.
  second->set_tooltip({.text = "Wendra Server\nStopped", .title = "Wendra Server — Stopped"});

  first.reset();
  ASSERT_TRUE(second->add_again());
  EXPECT_TRUE(second->added());
  EXPECT_TRUE(second->show_balloon("Backend", "ready").has_value());
  // Offered again while shown (Explorer said "TaskbarCreated" without
  // having lost it): it stays, once.
  EXPECT_TRUE(second->add_again());
  second.reset();
  ::DestroyWindow(owner);
}

}  // namespace
