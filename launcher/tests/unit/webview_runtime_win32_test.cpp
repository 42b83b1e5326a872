#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/win32/webview_runtime.h"

namespace {

constexpr wchar_t kMachineKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}";
constexpr wchar_t kUserKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Version {
  HKEY root;
  const wchar_t* key;
  DWORD type;
  std::wstring text;
};

void remove_versions() {
  ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kMachineKey, L"pv");
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kUserKey, L"pv");
}

void set_version(const Version& version) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(version.root, version.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 120;
  const auto* data = version.type == REG_DWORD
                         ? reinterpret_cast<const BYTE*>(&number)
                         : reinterpret_cast<const BYTE*>(version.text.c_str());
  const DWORD size = version.type == REG_DWORD
                         ? sizeof number
                         : static_cast<DWORD>((version.text.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(::RegSetValueExW(key, L"pv", 0, version.type, data, size), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// The prefix's own state, put back afterwards: the launcher's test under
// Wine runs in the same prefix later.
class WebViewRuntime : public ::testing::Test {
 protected:
  void SetUp() override { remove_versions(); }
  void TearDown() override { remove_versions(); }
};

TEST_F(WebViewRuntime, IsInstalledOnlyWithARealVersionInEitherPlace) {
  struct Case {
    const char* what;
    std::vector<Version> versions;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"no value", {}, false},
      {"for the machine", {{HKEY_LOCAL_MACHINE, kMachineKey, REG_SZ, L"120.0.2210.91"}}, true},
      {"for the user", {{HKEY_CURRENT_USER, kUserKey, REG_SZ, L"120.0.2210.91"}}, true},
      {"empty", {{HKEY_LOCAL_MACHINE, kMachineKey, REG_SZ, L""}}, false},
      {"uninstalled", {{HKEY_CURRENT_USER, kUserKey, REG_SZ, L"0.0.0.0"}}, false},
      {"not a string", {{HKEY_LOCAL_MACHINE, kMachineKey, REG_DWORD, L""}}, false},
      {"machine uninstalled, user installed",
       {{HKEY_LOCAL_MACHINE, kMachineKey, REG_SZ, L"0.0.0.0"},
        {HKEY_CURRENT_USER, kUserKey, REG_SZ, L"121.0.1"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_versions();
    for (const Version& version : c.versions) set_version(version);
    EXPECT_EQ(shell::win32::webview_runtime_installed(), c.installed);
  }
}

}  // namespace
