// The launcher's application manifest: the one constant the shell is built
// from. The embedded pages and the window icon are generated at build time
// from the front-end directory and icons/icon.ico.
#pragma once

#include <string_view>

#include "shell/manifest.h"

namespace app {

inline constexpr std::string_view kIdentifier = "dev.wendra.server";
inline constexpr std::string_view kMainWindowLabel = "server-logs";
inline constexpr std::string_view kNodeSidecar = "binaries/node";

extern const shell::AppManifest app_manifest;

}  // namespace app
