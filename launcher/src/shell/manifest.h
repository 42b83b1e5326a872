// The application context the window shell is built from: identity, windows,
// declared companion files, page security, capabilities and the embedded
// pages. Everything here is a compile-time constant: reading it costs no
// start-up work and no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// A file of the front-end directory, stored Brotli-compressed.
struct EmbeddedAsset {
  std::string_view key;  // "/" + path relative to the front-end directory
  std::span<const std::uint8_t> data;
  // For a page: the content security policy it is served with. Empty for
  // other files.
  std::string_view policy = {};
};

class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The expanded bytes of the entry with exactly this key, or nothing when
  // no entry has it (or its stored data cannot be expanded).
  std::optional<std::string> get(std::string_view key) const;
  // The policy of the entry with exactly this key; empty when it has none.
  std::string_view policy(std::string_view key) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

struct WindowSpec {
  std::string_view label;
  std::string_view title;
  std::string_view start_page;  // a key of the asset table, without the leading "/"
  bool create_at_start;
  int inner_width;  // logical pixels
  int inner_height;
  bool resizable;
  bool maximizable, minimizable, closable;
  bool visible;
  bool skip_taskbar;
  bool decorations;
  bool focus;
  bool fullscreen, maximized;
  bool always_on_top, always_on_bottom, visible_on_all_workspaces;
  bool transparent, shadow;
  bool content_protected;
  bool incognito;
  bool zoom_hotkeys;
  bool drag_drop;
  bool browser_extensions;
  bool use_https_scheme;
  bool autofill;
  bool javascript;
};

// Program scope of the child-process module's `execute`.
struct ExecuteScope {
  std::string_view name;  // a declared sidecar when `sidecar`, else a path
  bool sidecar;
  bool args;  // true: any arguments are accepted
};

// What one capability grants a module. An empty `commands` list stands for
// the module's own default set.
struct ModuleGrant {
  std::string_view module;
  std::span<const std::string_view> commands;
  std::span<const ExecuteScope> execute_allow;
};

struct CapabilityGrant {
  std::string_view identifier;
  std::span<const std::string_view> windows;  // labels, matched exactly
  bool local_origin_only;
  std::span<const ModuleGrant> grants;
};

struct AppManifest {
  // Identity.
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  std::string_view short_name;

  std::span<const WindowSpec> windows;

  // Companion files the installation ships.
  std::span<const std::string_view> sidecars;
  std::span<const std::string_view> icons;

  // The default window icon: 32 x 32 pixels, RGBA, rows from the top.
  int icon_width, icon_height;
  std::span<const std::uint8_t> window_icon_rgba;

  // Page security.
  std::optional<std::string_view> content_security_policy;
  bool inject_global_object;

  std::span<const CapabilityGrant> capabilities;

  AssetTable assets;
};

}  // namespace shell
