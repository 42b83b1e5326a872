// The shell's windows: made at start from the manifest by the OS's backend,
// found by their label while their native window exists, and dropped once
// it is gone. The last one's going asks the application to exit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_window.h"
#include "shell/manifest.h"

namespace shell {

class Shell;

class WindowSet {
 public:
  using MakeWindow =
      std::function<std::expected<std::unique_ptr<AppWindow>, std::string>(const WindowSpec&)>;

  explicit WindowSet(Shell& shell) : shell_(shell) {}

  // Makes every window the manifest marks for creation at start; the first
  // failure ends it.
  std::expected<void, std::string> create_at_start(const AppManifest& manifest,
                                                   const MakeWindow& make);
  // The window with this label whose native window still exists.
  AppWindow* find(std::string_view label) const;
  // Destroys every window now.
  void clear() { windows_.clear(); }

 private:
  // A native window is gone. Called from inside its destruction, so the
  // object is dropped later, from the loop.
  void closed();

  Shell& shell_;
  std::vector<std::unique_ptr<AppWindow>> windows_;
};

}  // namespace shell
