/*
 * Handles windows from creation to removal: creation hooks each window's destruction to a posted
 * sweep, and lookups skip dead entries until that runs.
 */
#include "shell/window_set.h"

#include "shell/shell.h"

namespace shell {

std::expected<void, std::string> WindowSet::create_at_start(const AppManifest& manifest,
                                                            const MakeWindow& make) {
  for (const WindowSpec& spec : manifest.windows) {
    if (!spec.create_at_start) continue;
    auto window = make(spec);
    if (!window) return std::unexpected(window.error());
    if (!(*window)->alive()) {
      return std::unexpected("could not create window " + std::string(spec.label));
    }
    (*window)->on_destroyed([this] { closed(); });
    windows_.push_back(std::move(*window));
  }
  return {};
}

AppWindow* WindowSet::find(std::string_view label) const {
  for (const auto& window : windows_) {
    // A destroyed window stays listed until the posted sweep, so a label match alone is not
    // enough.
    if (window->alive() && window->label() == label) return window.get();
  }
  return nullptr;
}

void WindowSet::closed() {
  shell_.post([this] {
    // Sweeps by state, not identity: if two windows die before this runs, the first task drops
    // both.
    std::erase_if(windows_, [](const auto& window) { return !window->alive(); });
    if (windows_.empty()) shell_.request_exit();
  });
}

}  // namespace shell
