#include "backend/launch.h"

#include "app/layout.h"
#include "os/text.h"
#include "shell/paths.h"

namespace backend {

std::expected<std::filesystem::path, std::string> locate_server_entry(
    const shell::PathResolver& paths) {
  auto resource_dir = paths.resource_dir();
  if (!resource_dir) return std::unexpected("Failed to resolve resource dir: " + resource_dir.error());
  std::filesystem::path entry = app::server_entry_path(*resource_dir);
  std::error_code error;
  // An entry whose existence cannot be determined counts as missing.
  if (!std::filesystem::exists(entry, error)) {
    return std::unexpected("Server entry point not found: " + os::path_text(entry));
  }
  return entry;
}

}  // namespace backend
