/*
 * Checks the detection of an installed WebView2 runtime by writing version values into the real
 * registry, or setting the loader's environment variable, and then asking the detector. The
 * fixture clears both before and after each test, and the table test clears them again between
 * rows. The registry is shared by the whole system, so these tests must not run beside others that
 * use the same keys. They also need the right to write under HKEY_LOCAL_MACHINE.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/win32/webview_runtime.h"

namespace {

// The path names WOW6432Node itself, so a 64-bit process reaches the 32-bit view without a special
// access flag. The per-user keys have no such node in their path.
constexpr wchar_t kMachineKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}";
constexpr wchar_t kUserKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Edge's preview channels, which the loader takes too, and the stable
// browser, which it never does.
constexpr wchar_t kMachineBetaKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{2CD8A007-E189-409D-A2C8-"
    L"9AF4EF3C72AA}";
constexpr wchar_t kUserCanaryKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
constexpr wchar_t kMachineEdgeKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{56EB18F8-B008-4CBD-B6D2-"
    L"8C97FE7E9062}";

// One "pv" value to write. The text is ignored when the type is REG_DWORD.
struct Version {
  HKEY root;
  const wchar_t* key;
  DWORD type;
  std::wstring text;
};

// Deletes the values but leaves their keys in place. Results are not checked, since a missing key
// or value is the usual case.
void remove_versions() {
  for (const wchar_t* key : {kMachineKey, kMachineBetaKey, kMachineEdgeKey}) {
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"pv");
  }
  for (const wchar_t* key : {kUserKey, kUserCanaryKey}) {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"pv");
  }
  ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
}

// A failed ASSERT returns from this helper only, so the calling test still goes on to its own
// check.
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
      {"Edge Beta for the machine",
       {{HKEY_LOCAL_MACHINE, kMachineBetaKey, REG_SZ, L"131.0.1"}},
       true},
      {"Edge Canary for the user", {{HKEY_CURRENT_USER, kUserCanaryKey, REG_SZ, L"133.0.1"}}, true},
      {"only the stable browser",
       {{HKEY_LOCAL_MACHINE, kMachineEdgeKey, REG_SZ, L"131.0.1"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture clears only once per test. Without this, the "empty" row would still find the
    // user's 120.0.2210.91 from an earlier row and report a runtime.
    remove_versions();
    for (const Version& version : c.versions) set_version(version);
    EXPECT_EQ(shell::win32::webview_runtime_installed(), c.installed);
  }
}

// A runtime of a fixed version, named for the loader, is its to find.
TEST_F(WebViewRuntime, AFolderNamedForTheLoaderCountsAsInstalled) {
  ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"");
  // SetUp has removed the registry values, so the variable alone decides here. Set but empty
  // counts as not set.
  EXPECT_FALSE(shell::win32::webview_runtime_installed()) << "empty";
  ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"C:\\WebView2 Fixed");
  // The test does not create this folder, so naming it must be enough.
  EXPECT_TRUE(shell::win32::webview_runtime_installed());
}

}  // namespace
