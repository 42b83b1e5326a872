// The web view of a window on Windows: Microsoft Edge WebView2, hosted in a
// Win32 window through the loader DLL of Microsoft's SDK that is installed
// beside the executable.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/page_view.h"

namespace shell::win32 {

struct EdgeConfig {
  std::string start_url;
  std::filesystem::path user_data_dir;  // the runtime's profile ("user data folder")
  bool javascript = true;
  bool zoom_hotkeys = false;
  bool autofill = true;
  bool browser_extensions = false;
  // Files dropped on the window are the shell's, not the page's.
  bool shell_handles_drops = true;
  bool private_profile = false;
  bool developer_tools = false;
};

// The runtime's version from which on the web view can serve the local
// origin: custom scheme registration became part of the stable API there.
inline constexpr char kMinimumRuntimeVersion[] = "110.0.1587.40";

// Whether a runtime version ("120.0.2210.91", maybe with a channel suffix
// after a space) is at least `minimum`; unreadable versions are not.
bool runtime_version_at_least(std::string_view version, std::string_view minimum);

class EdgeWebView : public PageView {
 public:
  // Starts making the web view in `parent` from the UI thread; it is ready
  // later, from the message loop. Calls made before then are kept and
  // carried out in order once it is; a failure on the way reaches
  // host.failed(). An error here means the loader itself is unusable.
  static std::expected<std::unique_ptr<EdgeWebView>, std::string> create(HWND parent,
                                                                         EdgeConfig config,
                                                                         PageHost& host);

  // The parent's client area, in physical pixels.
  virtual void set_bounds(RECT bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  // The parent has moved: the runtime places its pop-ups from this.
  virtual void parent_moved() = 0;
  // The parent has the keyboard focus: the page takes it, or keys typed
  // into the window would reach nothing until the page is clicked.
  virtual void take_focus() = 0;
};

}  // namespace shell::win32
