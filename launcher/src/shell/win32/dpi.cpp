#include "shell/win32/dpi.h"

namespace shell::win32 {
namespace {

// A function of a system library, or null where this Windows lacks it.
template <class Function>
Function* system_function(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The DPI the process was started at, which is every monitor's for it
// where the per-monitor calls are missing.
UINT system_dpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// shcore.h's PROCESS_PER_MONITOR_DPI_AWARE.
constexpr int kPerMonitorDpiAware = 2;

}  // namespace

void make_process_dpi_aware() {
  using ContextFn = BOOL WINAPI(DPI_AWARENESS_CONTEXT);
  if (auto* set_context =
          system_function<ContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
      set_context != nullptr && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return;
  }
  // Windows 10 before 1703: per-monitor, version 1.
  using AwarenessFn = HRESULT WINAPI(int);
  if (auto* set_awareness = system_function<AwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness");
      set_awareness != nullptr && SUCCEEDED(set_awareness(kPerMonitorDpiAware))) {
    return;
  }
  ::SetProcessDPIAware();
}

UINT dpi_for_window(HWND window) {
  using DpiFn = UINT WINAPI(HWND);
  if (auto* get_dpi = system_function<DpiFn>(L"user32.dll", "GetDpiForWindow")) {
    return get_dpi(window);
  }
  return system_dpi();
}

int small_icon_size(UINT dpi) {
  using MetricsFn = int WINAPI(int, UINT);
  if (auto* metrics = system_function<MetricsFn>(L"user32.dll", "GetSystemMetricsForDpi")) {
    return metrics(SM_CXSMICON, dpi);
  }
  return ::MulDiv(::GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi),
                  static_cast<int>(system_dpi()));
}

void adjust_window_rect_for_dpi(RECT* rect, DWORD style, DWORD ex_style, UINT dpi) {
  using AdjustFn = BOOL WINAPI(RECT*, DWORD, BOOL, DWORD, UINT);
  if (auto* adjust = system_function<AdjustFn>(L"user32.dll", "AdjustWindowRectExForDpi")) {
    adjust(rect, style, FALSE, ex_style, dpi);
    return;
  }
  // The frame at the system's DPI, which is what the process sees there.
  ::AdjustWindowRectEx(rect, style, FALSE, ex_style);
}

}  // namespace shell::win32
