// The system web view that renders the windows on Windows: the Microsoft
// Edge WebView2 runtime, installed apart from the launcher.
#pragma once

#include <string>

namespace shell::win32 {

// Whether the runtime is installed, found the way its maker documents: the
// "pv" (version) value of its EdgeUpdate client key, for the whole machine
// (64-bit Windows keeps it in the 32-bit view) or for the user alone. A
// missing or empty value, or "0.0.0.0", means absent.
bool webview_runtime_installed();

// Tells the user the runtime is missing and where to get it; returns when
// the dialog has been closed.
void show_missing_runtime_dialog();

// The error with which the shell then declines to start.
inline constexpr char kMissingRuntimeError[] = "the Microsoft Edge WebView2 runtime is missing";

}  // namespace shell::win32
