#include "app/manifest.h"

#include "embedded_files.h"  // generated
#include "wendra_version.h"  // generated

namespace app {
namespace {

constexpr shell::WindowSpec kWindows[] = {{
    .label = kMainWindowLabel,
    .title = "Wendra Server",
    .start_page = "index.html",
    .create_at_start = true,
    .inner_width = 300,
    .inner_height = 200,
    // A log needs room: the user may make it larger (never smaller than the
    // size above, which the page is laid out for).
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    // Hidden and out of the taskbar: after a normal start only the tray icon
    // shows; the window appears only to report a failed start.
    .visible = false,
    .skip_taskbar = true,
    .decorations = true,
    .focus = true,
    .fullscreen = false,
    .maximized = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .transparent = false,
    .shadow = true,
    .content_protected = false,
    .incognito = false,
    .zoom_hotkeys = false,
    .drag_drop = true,
    .browser_extensions = false,
    .use_https_scheme = false,
    .autofill = true,
    .javascript = true,
}};

constexpr std::string_view kSidecars[] = {kNodeSidecar};
constexpr std::string_view kIcons[] = {"icons/icon.ico"};

constexpr std::string_view kCapabilityWindows[] = {kMainWindowLabel};
// The page calls the launcher's own commands and nothing else: no module's
// command is granted to it. The log view puts a backend's text into it, and
// a grant it never uses (starting Node with any arguments is running any
// code) would only be one more thing an injected script could reach.
constexpr shell::CapabilityGrant kCapabilities[] = {{
    .identifier = "main-capability",
    .windows = kCapabilityWindows,
    .local_origin_only = true,
    .grants = {},
}};

}  // namespace

constinit const shell::AppManifest app_manifest{
    .product_name = "Wendra Server",
    .version = WENDRA_VERSION_TEXT,
    .identifier = kIdentifier,
    .description = "Wendra Server Application",
    .short_name = "wendra-server",
    .windows = kWindows,
    .sidecars = kSidecars,
    .icons = kIcons,
    .icon_width = embedded::kIconWidth,
    .icon_height = embedded::kIconHeight,
    .window_icon_rgba = embedded::window_icon_rgba,
    // None from here: each page's own policy, which allows its inline script
    // and style by hash, is made by the build (see the embedded assets).
    .content_security_policy = std::nullopt,
    .inject_global_object = false,
    .capabilities = kCapabilities,
    .assets = shell::AssetTable(embedded::assets),
};

}  // namespace app
