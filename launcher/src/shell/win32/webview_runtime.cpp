#include "shell/win32/webview_runtime.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <string>

namespace shell::win32 {
namespace {

// The machine's installations are kept in the 32-bit view of 64-bit Windows.
constexpr wchar_t kMachineClients[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\";
constexpr wchar_t kUserClients[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\";
// What the loader takes, in the order it looks: the runtime itself, then
// the preview channels of Microsoft Edge (a developer's machine may have
// only those). The stable browser is never used as a runtime.
constexpr const wchar_t* kChannelClients[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // WebView2 runtime
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // Edge Beta
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // Edge Dev
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // Edge Canary
};

constexpr wchar_t kDownloadUrl[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

bool has_version(HKEY root, const wchar_t* subkey) {
  wchar_t version[64] = {};
  DWORD size = sizeof version;
  // RRF_RT_REG_SZ: a value of another type is no version; the result is
  // always terminated. The 64-bit view reads the key where it is named, on
  // every Windows.
  const LSTATUS status = ::RegGetValueW(root, subkey, L"pv", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                                        nullptr, version, &size);
  if (status != ERROR_SUCCESS) return false;
  const std::wstring_view value(version);
  return !value.empty() && value != L"0.0.0.0";
}

HRESULT CALLBACK on_dialog_event(HWND, UINT event, WPARAM, LPARAM lparam, LONG_PTR) {
  if (event == TDN_HYPERLINK_CLICKED) {
    ::ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(lparam), nullptr, nullptr,
                    SW_SHOWNORMAL);
  }
  return S_OK;
}

}  // namespace

bool webview_runtime_installed() {
  // A runtime of a fixed version named this way is the loader's to find;
  // if it is not there, the window says so.
  if (::GetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr, 0) > 1) {
    return true;
  }
  for (const wchar_t* client : kChannelClients) {
    if (has_version(HKEY_LOCAL_MACHINE, (std::wstring(kMachineClients) + client).c_str()) ||
        has_version(HKEY_CURRENT_USER, (std::wstring(kUserClients) + client).c_str())) {
      return true;
    }
  }
  return false;
}

void show_missing_runtime_dialog() {
  const std::wstring link =
      std::wstring(L"<a href=\"") + kDownloadUrl + L"\">" + kDownloadUrl + L"</a>";
  const std::wstring content =
      L"The Microsoft Edge WebView2 runtime is missing. Wendra Server needs it to show its "
      L"window.\n\nGet the runtime from " +
      link + L", install it, then start Wendra Server again.";
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = L"Error";
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = content.c_str();
  config.pfCallback = &on_dialog_event;
  // Looked up rather than imported: only version 6 of the common controls,
  // which the executable's manifest asks for, has the task dialog, and a
  // program without that manifest would otherwise not even load.
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  const HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
  const auto task_dialog = controls == nullptr
                               ? nullptr
                               : reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(
                                     ::GetProcAddress(controls, "TaskDialogIndirect")));
  if (task_dialog != nullptr && SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr))) return;
  const std::wstring plain =
      L"The Microsoft Edge WebView2 runtime is missing. Wendra Server needs it to show its "
      L"window.\n\nGet the runtime from " +
      std::wstring(kDownloadUrl) + L", install it, then start Wendra Server again.";
  ::MessageBoxW(nullptr, plain.c_str(), L"Error", MB_OK | MB_ICONERROR);
}

}  // namespace shell::win32
