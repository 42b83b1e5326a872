// The system web view that renders the windows on Windows: the Microsoft
// Edge WebView2 runtime, installed apart from the launcher.
#pragma once

#include <string>

namespace shell::win32 {

// Whether a runtime the loader would take is installed, found the way its
// maker documents: the "pv" (version) value of the EdgeUpdate client key of
// the runtime or of a preview channel of Edge (Beta, Dev, Canary), for the
// whole machine (64-bit Windows keeps it in the 32-bit view) or for the
// user alone. A missing or empty value, or "0.0.0.0", means absent. A
// folder named in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is taken as installed.
bool webview_runtime_installed();

// Tells the user the runtime is missing and where to get it; returns when
// the dialog has been closed.
void show_missing_runtime_dialog();

// The error with which the shell then declines to start.
inline constexpr char kMissingRuntimeError[] = "the Microsoft Edge WebView2 runtime is missing";

}  // namespace shell::win32
