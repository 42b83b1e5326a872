/*
 * Checks the registry value that starts the program at login, on the current user's real Run key.
 * Each test first puts the key into a known state, then runs the registration with standard output
 * captured, and last reads the registry back through its own calls. A missing key has to stay
 * missing, without a message.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

std::optional<RegistryValue> run_value() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  RegistryValue value;
  DWORD size = 0;
  // With no buffer this reports only the type and the size in bytes, which the second call needs
  // to fill the string.
  LSTATUS status = ::RegQueryValueExW(key, kValueName, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes: 26 bytes make 13 characters, the NUL among them.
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
  // Opens the key if it exists and creates it otherwise, so callers need not know which.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  // The value is stored as REG_EXPAND_SZ on purpose different from the REG_SZ expected later, so
  // the check shows that the type is replaced too.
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
  for (const auto& before :
       {std::optional<std::wstring>(),
        std::optional<std::wstring>(L"\"C:\\Old Place\\wendra-server.exe\" --x")}) {
    prepare_run_key(before);
    testing_support::CapturedHandle out(STD_OUTPUT_HANDLE);
    setup::register_autostart();
    EXPECT_EQ(out.finish(), "[KIVO] Autostart registered\n");

    const auto value = run_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    // The byte count covers the characters and the terminating NUL.
    EXPECT_EQ(value->data, expected + L'\0');
  }
}

TEST(Autostart, AMissingRunKeyIsNeitherCreatedNorReported) {
  // Makes sure the key exists, since deleting an absent one would not return ERROR_SUCCESS.
  prepare_run_key(std::nullopt);
  ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, kRunKey), ERROR_SUCCESS);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
  ASSERT_FALSE(run_key_exists());

  testing_support::CapturedHandle out(STD_OUTPUT_HANDLE);
  setup::register_autostart();
  EXPECT_EQ(out.finish(), "");
  EXPECT_FALSE(run_key_exists());
  prepare_run_key(std::nullopt);  // as Windows has it, for whatever runs next
}

}  // namespace
