/*
 * Runs the autostart functions against the real registry of the current user, not a fake, so the
 * tests change the account that runs them. Helpers first put the Run value and Explorer's approval
 * value into a known state, the setup functions act on them, and other helpers read back what is
 * stored. Both keys are shared by the tests, so each one prepares the Run value it depends on
 * before it acts, and they must not run side by side.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/logs.h"
#include "os/paths.h"
#include "os/win32.h"
#include "setup/autostart.h"
#include "support/captured_handle_win32.h"

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Wendra Server";

struct RegistryValue {
  DWORD type = 0;
  std::wstring data;  // every byte the value holds, the terminating NUL included
};

// Asks twice: the first query has no buffer and yields only the size, the second fills a string of
// that size. A missing key, a missing value and a failed read all come back as nullopt.
std::optional<RegistryValue> run_value() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  RegistryValue value;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key, kValueName, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.data.resize(size / sizeof(wchar_t));
    status = ::RegQueryValueExW(key, kValueName, nullptr, &value.type,
                                reinterpret_cast<BYTE*>(value.data.data()), &size);
  }
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

bool run_key_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

// The Run key with the launcher's value set to `data`, or without it.
void prepare_run_key(const std::optional<std::wstring>& data) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  // Stored as REG_EXPAND_SZ on purpose different from the REG_SZ expected after registration, so
  // an overwrite must replace the type as well as the text. The size is in bytes with the NUL:
  // three characters take 8.
  if (data) {
    ::RegSetValueExW(key, kValueName, 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(data->c_str()),
                     static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, kValueName);
  }
  ::RegCloseKey(key);
}

TEST(Autostart, WritesOrOverwritesTheQuotedExecutablePath) {
  const std::wstring expected = L"\"" + os::executable_path().value().native() + L"\"";
  // The first round starts with no value, the second with a stale one that has another path and an
  // extra argument; both must end the same.
  for (const auto& before :
       {std::optional<std::wstring>(),
        std::optional<std::wstring>(L"\"C:\\Old Place\\wendra-server.exe\" --x")}) {
    prepare_run_key(before);
    testing_support::CapturedHandle out(STD_OUTPUT_HANDLE);
    setup::register_autostart(app::Logs().launcher);
    EXPECT_EQ(out.finish(), "[KIVO] Autostart registered\n");

    const auto value = run_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    // The byte count covers the characters and the terminating NUL.
    EXPECT_EQ(value->data, expected + L'\0');
  }
}

TEST(Autostart, AMissingRunKeyIsNeitherCreatedNorReported) {
  // Creates the key if it is absent, so the delete that follows has something to remove and can be
  // required to succeed.
  prepare_run_key(std::nullopt);
  ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, kRunKey), ERROR_SUCCESS);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
  ASSERT_FALSE(run_key_exists());

  testing_support::CapturedHandle out(STD_OUTPUT_HANDLE);
  setup::register_autostart(app::Logs().launcher);
  EXPECT_EQ(out.finish(), "");
  EXPECT_FALSE(run_key_exists());
  prepare_run_key(std::nullopt);  // as Windows has it, for whatever runs next
}

constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
using Bytes = std::vector<BYTE>;

// Explorer's word on the launcher's Run value: `bytes`, or none.
void set_approved(const std::optional<Bytes>& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  if (bytes) {
    ::RegSetValueExW(key, kValueName, 0, REG_BINARY, bytes->data(),
                     static_cast<DWORD>(bytes->size()));
  } else {
    ::RegDeleteValueW(key, kValueName);
  }
  ::RegCloseKey(key);
}

// RRF_RT_ANY accepts any type, so the type is checked here. A value over 64 bytes makes the call
// fail and reads as nullopt; otherwise `size` becomes the stored length, and 12 bytes give a
// vector of 12.
std::optional<Bytes> approved() {
  Bytes bytes(64);
  DWORD size = static_cast<DWORD>(bytes.size());
  DWORD type = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kValueName, RRF_RT_ANY, &type, bytes.data(),
                     &size) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// The user's choice is the value Task Manager's Startup tab and Settings
// keep for the Run value: read as they write it, written as they read it,
// and kept by the registration at the next start.
TEST(Autostart, TheUsersChoiceIsExplorersStartupApprovedValue) {
  // Without a Run value autostart counts as off, and the cases expecting true would fail.
  prepare_run_key(L"\"C:\\Program Files\\Wendra Server\\wendra-server.exe\"");
  const struct {
    const char* label;
    std::optional<Bytes> value;
    bool enabled;
  } cases[] = {
      {"no word from Explorer", std::nullopt, true},
      {"on, as Task Manager writes it", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"off, as Task Manager writes it",
       Bytes{3, 0, 0, 0, 0x10, 0x5c, 0x2e, 0x7a, 0x41, 0x6e, 0xdb, 0x01}, false},
      {"off, as older Windows wrote it", Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"on, as older Windows wrote it", Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  // Each round replaces the approval value of the one before. The first removes it, so a leftover
  // from an earlier run cannot matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_approved(c.value);
    EXPECT_EQ(setup::autostart_enabled(), c.enabled);
  }

  ASSERT_TRUE(setup::set_autostart_enabled(false));
  auto value = approved();
  ASSERT_TRUE(value.has_value());
  // Must hold before the indexing and the `begin() + 4` below.
  ASSERT_EQ(value->size(), 12u);
  EXPECT_EQ((*value)[0], 3);
  // The time differs from run to run, so the last eight bytes are only required not to be all
  // zero.
  EXPECT_NE(Bytes(value->begin() + 4, value->end()), Bytes(8, 0)) << "no time of turning it off";
  {
    testing_support::CapturedHandle out(STD_OUTPUT_HANDLE);
    setup::register_autostart(app::Logs().launcher);
    EXPECT_EQ(out.finish(), "[KIVO] Autostart registered\n");
  }
  // The registration has just rewritten the Run value; still being off shows that it left the
  // approval value alone.
  EXPECT_EQ(setup::autostart_enabled(), false);

  ASSERT_TRUE(setup::set_autostart_enabled(true));
  // The whole value is compared, so the time stored by turning it off must be cleared too.
  EXPECT_EQ(approved(), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(setup::autostart_enabled(), true);

  // Without the Run value nothing starts, whatever Explorer says.
  prepare_run_key(std::nullopt);
  // The approval value still says on from the step above, so only the missing Run value can make
  // this false.
  EXPECT_EQ(setup::autostart_enabled(), false);
  set_approved(std::nullopt);
}

}  // namespace
