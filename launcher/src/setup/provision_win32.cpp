#include <windows.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "os/log.h"
#include "os/text.h"
#include "os/win32.h"
#include "setup/provision.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// Internally failures travel as GetLastError codes; they become text only at
// the edge, so that every message carries the system's own wording.
using Outcome = std::expected<void, DWORD>;

struct FindCloser {
  void operator()(HANDLE search) const { ::FindClose(search); }
};

// The attributes of what `path` names, links followed as stat follows them.
// GetFileAttributesW describes a link itself; only opening it reaches the
// file or directory at its end (and fails for a dangling link).
std::optional<DWORD> followed_attributes(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
  // No access asked for and every sharing allowed: this must succeed even on
  // a file another program holds open.
  const os::UniqueHandle handle(::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle.get(), &information)) return std::nullopt;
  return information.dwFileAttributes;
}

bool path_exists(const fs::path& path) { return followed_attributes(path).has_value(); }

bool is_dir(const fs::path& path) {
  const auto attributes = followed_attributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

enum class Kind { directory, other };

struct Entry {
  std::wstring name;
  // The type of the entry itself, as the listing reports it: a reparse point
  // (symbolic link, junction) is never a directory here, whatever it points
  // at, so that no link can lead a copy outside its tree or round in a loop.
  // Unlike some POSIX file systems, Windows always has the type at hand, so
  // finding it cannot fail.
  Kind kind;
};

// The entries of one directory in the order the file system returns them.
class Listing {
 public:
  static std::expected<Listing, DWORD> open(const fs::path& dir) {
    Listing listing;
    // FindExInfoBasic: the 8.3 short names, which nothing here reads, are not
    // looked up.
    const HANDLE search =
        ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &listing.data_,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // Only the root of a drive lacks "." and "..": there, and only there,
      // "no file found" means an empty directory rather than a missing one.
      if (error == ERROR_FILE_NOT_FOUND && is_dir(dir)) return listing;
      return std::unexpected(error);
    }
    listing.search_.reset(search);
    listing.pending_ = true;
    return listing;
  }

  // The next entry, std::nullopt after the last one, or the error that ended
  // the listing early.
  std::expected<std::optional<Entry>, DWORD> next() {
    for (;;) {
      if (!pending_) {
        if (!search_) return std::nullopt;
        if (!::FindNextFileW(search_.get(), &data_)) {
          const DWORD error = ::GetLastError();
          if (error == ERROR_NO_MORE_FILES) return std::nullopt;
          return std::unexpected(error);
        }
      }
      pending_ = false;
      const std::wstring name = data_.cFileName;
      if (name == L"." || name == L"..") continue;
      return Entry{name, kind_of(data_.dwFileAttributes)};
    }
  }

 private:
  Listing() = default;

  static Kind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return Kind::directory;
    }
    return Kind::other;
  }

  std::unique_ptr<std::remove_pointer_t<HANDLE>, FindCloser> search_;
  // FindFirstFileExW hands out the first entry together with the handle: it
  // waits in data_ until next() is first called.
  WIN32_FIND_DATAW data_{};
  bool pending_ = false;
};

// CreateDirectoryW with missing parents. Building on CreateDirectoryW itself
// (rather than testing first) means a file in the way is reported the way
// CreateDirectoryW reports it, ERROR_ALREADY_EXISTS, and a directory made
// concurrently by someone else is fine.
Outcome make_directories(const fs::path& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  if (error != ERROR_PATH_NOT_FOUND) {
    if (is_dir(dir)) return {};
    return std::unexpected(error);
  }
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::unexpected(error);
  if (auto made = make_directories(parent); !made) return made;
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  // Taken before is_dir, whose own failure would replace it.
  const DWORD again = ::GetLastError();
  if (is_dir(dir)) return {};
  return std::unexpected(again);
}

// Copies one file, reading through links, over whatever file is at `target`,
// with its attributes (read-only, hidden), the nearest Windows has to
// permission bits. CopyFileW refuses a directory (a link to one included)
// before it creates the target, so a failed copy leaves no empty file behind.
// Windows keeps no fifos or devices in directories, so nothing else needs
// refusing.
Outcome copy_one_file(const fs::path& source, const fs::path& target) {
  if (!::CopyFileW(source.c_str(), target.c_str(), FALSE)) return std::unexpected(::GetLastError());
  return {};
}

Outcome copy_directory(const fs::path& source, const fs::path& target) {
  if (auto made = make_directories(target); !made) return made;
  auto listing = Listing::open(source);
  if (!listing) return std::unexpected(listing.error());
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    const Entry& item = **entry;
    const fs::path from = source / item.name, to = target / item.name;
    auto copied =
        item.kind == Kind::directory ? copy_directory(from, to) : copy_one_file(from, to);
    if (!copied) return copied;
  }
}

std::string error_text(DWORD error) { return os::os_error_text(static_cast<int>(error)); }

void seed_plugin(const fs::path& builtin, const fs::path& installed, const std::wstring& name) {
  if (auto copied = copy_directory(builtin, installed); copied) {
    os::log_out("[KIVO] Seeded built-in plugin: " + os::from_wide(name));
  } else {
    os::log_err("[KIVO] Failed to seed plugin " + os::diagnostic_form(os::from_wide(name)) + ": " +
                error_text(copied.error()));
  }
}

// A plugin the user already has is theirs: the only thing ever added to it is
// a node_modules it lacks, since without one it cannot run at all.
void merge_runtime_deps(const fs::path& builtin, const fs::path& installed,
                        const std::wstring& name) {
  const fs::path source = builtin / L"node_modules", target = installed / L"node_modules";
  if (!is_dir(source) || is_dir(target)) return;
  if (auto copied = copy_directory(source, target); copied) {
    os::log_out("[KIVO] Merged runtime deps into existing plugin: " + os::from_wide(name));
  } else {
    os::log_err("[KIVO] Failed to merge runtime deps into plugin " +
                os::diagnostic_form(os::from_wide(name)) + ": " + error_text(copied.error()));
  }
}

void provision_plugins(const fs::path& builtin_dir, const fs::path& plugins_dir) {
  auto listing = Listing::open(builtin_dir);
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) return;
    const Entry& item = **entry;
    // Only real directories are plugins; a file or a link at this level is
    // nothing the backend would load.
    if (item.kind != Kind::directory) continue;
    const fs::path builtin = builtin_dir / item.name, installed = plugins_dir / item.name;
    // A dangling link in the plugins directory counts as no plugin; the copy
    // then fails on it instead of replacing it.
    if (!path_exists(installed)) {
      seed_plugin(builtin, installed, item.name);
    } else {
      merge_runtime_deps(builtin, installed, item.name);
    }
  }
}

}  // namespace

std::expected<void, std::string> prepare_data_dirs(
    const fs::path& app_data_dir, const std::expected<fs::path, std::string>& builtin_plugins_dir) {
  if (auto made = make_directories(app_data_dir); !made) {
    return std::unexpected("Failed to create app data dir: " + error_text(made.error()));
  }
  if (auto made = make_directories(app_data_dir / L"shared-workspace"); !made) {
    return std::unexpected("Failed to create shared-workspace dir: " + error_text(made.error()));
  }
  // The backend manages without installed plugins; if the directory cannot
  // be made, each seeding below fails and says so on its own line.
  const fs::path plugins_dir = app_data_dir / L"plugins";
  (void)make_directories(plugins_dir);
  if (builtin_plugins_dir) provision_plugins(*builtin_plugins_dir, plugins_dir);
  return {};
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target) {
  if (auto copied = copy_directory(source, target); !copied) {
    return std::unexpected(error_text(copied.error()));
  }
  return {};
}

}  // namespace setup
