#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "os/paths.h"
#include "os/win32.h"
#include "setup/autostart.h"

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Wendra Server";

// Captures what the process writes to its standard output while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return;
    read_.reset(read);
    write_.reset(write);
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write);
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(read_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        text_.append(buffer, n);
    });
  }
  ~CapturedStdout() { finish(); }

  const std::string& finish() {
    if (reader_.joinable()) {
      ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
      write_.reset();  // the reader sees the end
      reader_.join();
    }
    return text_;
  }

 private:
  os::UniqueHandle read_, write_;
  HANDLE saved_ = nullptr;
  std::thread reader_;
  std::string text_;
};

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
    CapturedStdout out;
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
  prepare_run_key(std::nullopt);
  ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, kRunKey), ERROR_SUCCESS);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
  ASSERT_FALSE(run_key_exists());

  CapturedStdout out;
  setup::register_autostart();
  EXPECT_EQ(out.finish(), "");
  EXPECT_FALSE(run_key_exists());
  prepare_run_key(std::nullopt);  // as Windows has it, for whatever runs next
}

}  // namespace
