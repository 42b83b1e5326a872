#include "setup/provision.h"

#include "app/layout.h"
#include "os/log.h"
#include "os/private_dirs.h"
#include "os/text.h"
#include "setup/file_tree.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using file_tree::Entry;
using file_tree::Kind;
using file_tree::Listing;
using file_tree::Outcome;

Outcome copy_directory(const fs::path& source, const fs::path& target) {
  if (auto made = os::make_private_dirs(target); !made) return made;
  auto listing = Listing::open(source);
  if (!listing) return std::unexpected(listing.error());
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    const Entry& item = **entry;
    if (!item.kind) return std::unexpected(item.kind.error());
    const fs::path from = source / item.name, to = target / item.name;
    Outcome copied;
    switch (*item.kind) {
      case Kind::directory:
        copied = copy_directory(from, to);
        break;
      case Kind::link:
        copied = file_tree::copy_link(from, to);
        break;
      case Kind::other:
        copied = file_tree::copy_one_file(from, to);
        break;
    }
    if (!copied) return copied;
  }
}

// Copies `source` to `target` whole or not at all: into a sibling of
// `target` first, which is renamed into place once it is complete. A copy
// cut short (a full disk, a logout, a file it cannot read) leaves nothing
// under the target's name, so the next start copies it again instead of
// taking half a plugin for the user's own.
Outcome copy_whole(const fs::path& source, const fs::path& target) {
  fs::path hidden = ".";
  hidden += target.filename();
  hidden += ".seeding";
  const fs::path partial = target.parent_path() / hidden;
  std::error_code ignored;
  // What a copy cut short by the end of the launcher left.
  fs::remove_all(partial, ignored);
  Outcome copied = copy_directory(source, partial);
  if (copied) copied = file_tree::rename_directory(partial, target);
  if (!copied) fs::remove_all(partial, ignored);
  return copied;
}

void seed_plugin(const fs::path& builtin, const fs::path& installed, const std::string& name,
                 const os::Log& log) {
  if (auto copied = copy_whole(builtin, installed); copied) {
    log.out("Seeded built-in plugin: " + os::utf8_lossy(name));
  } else {
    log.err("Failed to seed plugin " + os::diagnostic_form(name) + ": " +
            os::os_error_text(copied.error()));
  }
}

// A plugin the user already has is theirs: the only thing ever added to it is
// a node_modules it lacks, since without one it cannot run at all.
void merge_runtime_deps(const fs::path& builtin, const fs::path& installed, const std::string& name,
                        const os::Log& log) {
  const fs::path source = builtin / "node_modules", target = installed / "node_modules";
  if (!file_tree::is_dir(source) || file_tree::is_dir(target)) return;
  if (auto copied = copy_whole(source, target); copied) {
    log.out("Merged runtime deps into existing plugin: " + os::utf8_lossy(name));
  } else {
    log.err("Failed to merge runtime deps into plugin " + os::diagnostic_form(name) + ": " +
            os::os_error_text(copied.error()));
  }
}

void provision_plugins(const fs::path& builtin_dir, const fs::path& plugins_dir,
                       const os::Log& log) {
  auto listing = Listing::open(builtin_dir);
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) return;
    const Entry& item = **entry;
    // Only real directories are plugins; a file or a link at this level is
    // nothing the backend would load.
    if (!item.kind || *item.kind != Kind::directory) continue;
    const fs::path builtin = builtin_dir / item.name, installed = plugins_dir / item.name;
    const std::string name = file_tree::name_text(item.name);
    // A dangling link in the plugins directory counts as no plugin; the copy
    // then fails on it instead of replacing it.
    if (!file_tree::path_exists(installed)) {
      seed_plugin(builtin, installed, name, log);
    } else {
      merge_runtime_deps(builtin, installed, name, log);
    }
  }
}

}  // namespace

std::expected<void, std::string> prepare_data_dirs(
    const fs::path& app_data_dir, const std::expected<fs::path, std::string>& builtin_plugins_dir,
    const os::Log& log) {
  if (auto made = os::make_private_dirs(app_data_dir); !made) {
    return std::unexpected("Failed to create app data dir: " + os::os_error_text(made.error()));
  }
  if (auto made = os::make_private_dirs(app::shared_workspace_path(app_data_dir)); !made) {
    return std::unexpected("Failed to create " + std::string(app::kSharedWorkspaceDirName) +
                           " dir: " + os::os_error_text(made.error()));
  }
  // The backend manages without installed plugins; if the directory cannot
  // be made, each seeding below fails and says so on its own line.
  const fs::path plugins_dir = app::plugins_path(app_data_dir);
  (void)os::make_private_dirs(plugins_dir);
  if (builtin_plugins_dir) provision_plugins(*builtin_plugins_dir, plugins_dir, log);
  return {};
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target) {
  if (auto copied = copy_directory(source, target); !copied) {
    return std::unexpected(os::os_error_text(copied.error()));
  }
  return {};
}

}  // namespace setup
