// The boundary between the GTK shell and its web view module.
//
// The executable links GTK but not WebKitGTK: the web view lives in a module
// beside the executable that is loaded only when a window is first shown, so
// that a launcher whose window stays hidden never pays for the engine.
// Both sides are built together, so plain C++ types cross the boundary.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

struct WebViewConfig {
  std::string window_label;
  std::string start_url;
  std::filesystem::path profile_dir;  // persistent website data
  std::filesystem::path cache_dir;
  bool javascript = true;
  bool developer_extras = false;
};

struct ServedAsset {
  std::string bytes;
  std::string content_type;  // with its charset for text
  std::string policy;        // the Content-Security-Policy; empty for none
};

// What the module asks of the shell; called on the main thread.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Answers a request of the local origin ("/index.html"...).
  virtual std::optional<ServedAsset> serve(std::string_view path) = 0;
  // A page's bridge message (JSON text); `reply` takes the JSON text of the
  // answer, or an error message when `ok` is false.
  virtual void invoke(std::string_view message,
                      std::function<void(bool ok, std::string text)> reply) = 0;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void navigate(std::string_view url) = 0;
  virtual void evaluate(std::string function_body,
                        std::function<void(bool ok, std::string text)> done) = 0;
};

// The module's one entry point: puts a web view into `container`.
using CreateWebViewFn = WebView* (*)(GtkContainer* container, const WebViewConfig& config,
                                     WebViewHost& host);
inline constexpr const char* kCreateWebViewSymbol = "wendra_create_web_view";
inline constexpr const char* kWebViewModuleFile = "libwendra-webview.so";

// The URI scheme of the local origin.
inline constexpr const char* kLocalScheme = "kivo";

}  // namespace shell::gtk
