// The boundary between the GTK shell and its web view module.
//
// The executable links GTK but not WebKitGTK: the web view lives in a module
// beside the executable that is loaded only when a window is first shown, so
// that a launcher whose window stays hidden never pays for the engine.
// Both sides are built together, so plain C++ types cross the boundary: the
// module's web view is a PageView, and it asks its window, the PageHost.
//
// Built together is also checked: the module's entry carries the build's
// identity in its name, so a module of another build (the one a package
// upgrade puts beside a launcher that still runs) has no entry that this
// launcher would call, and is never called into.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "shell/page_view.h"
#include "wendra_build_identity.h"

#define WENDRA_WEBVIEW_JOIN_(a, b) a##b
#define WENDRA_WEBVIEW_JOIN(a, b) WENDRA_WEBVIEW_JOIN_(a, b)
#define WENDRA_WEBVIEW_TEXT_(a) #a
#define WENDRA_WEBVIEW_TEXT(a) WENDRA_WEBVIEW_TEXT_(a)
// The entry's name in this build.
#define WENDRA_WEBVIEW_ENTRY WENDRA_WEBVIEW_JOIN(wendra_create_web_view_, WENDRA_BUILD_IDENTITY)

namespace shell::gtk {

struct WebViewConfig {
  std::string start_url;
  std::filesystem::path profile_dir;  // persistent website data
  std::filesystem::path cache_dir;
  bool javascript = true;
  bool developer_extras = false;
  // Ctrl with +, - and 0 zoom the page; the engine has no such keys itself.
  bool zoom_hotkeys = false;
  // Files dropped on the window are the shell's, not the page's.
  bool shell_handles_drops = true;
  // Nothing the page stores outlives the web view.
  bool private_profile = false;
};

// The module's one entry point: puts a web view into `container`; null
// when the engine could not make one.
using CreateWebViewFn = PageView* (*)(GtkContainer* container, const WebViewConfig& config,
                                      PageHost& host);
inline constexpr const char* kCreateWebViewSymbol = WENDRA_WEBVIEW_TEXT(WENDRA_WEBVIEW_ENTRY);
// Data, not code: the module's build, read (never called) to say which
// build a refused module is of.
inline constexpr const char* kModuleBuildSymbol = "wendra_webview_build";
inline constexpr const char* kBuildIdentity = WENDRA_WEBVIEW_TEXT(WENDRA_BUILD_IDENTITY);
inline constexpr const char* kWebViewModuleFile = "libwendra-webview.so";

}  // namespace shell::gtk
