#include "setup/file_tree.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "os/win32.h"

namespace setup::file_tree {
namespace {

struct FindCloser {
  void operator()(HANDLE search) const { ::FindClose(search); }
};

// The attributes of what `path` names, links followed as stat follows them.
// GetFileAttributesW describes a link itself; only opening it reaches the
// file or directory at its end (and fails for a dangling link).
std::optional<DWORD> followed_attributes(const fs::path& path) {
  const std::wstring name = os::long_form(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
  // No access asked for and every sharing allowed: this must succeed even on
  // a file another program holds open.
  const os::UniqueHandle handle(
      ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle.get(), &information)) return std::nullopt;
  return information.dwFileAttributes;
}

}  // namespace

bool path_exists(const fs::path& path) { return followed_attributes(path).has_value(); }

bool is_dir(const fs::path& path) {
  const auto attributes = followed_attributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct Listing::State {
  std::unique_ptr<std::remove_pointer_t<HANDLE>, FindCloser> search;
  // FindFirstFileExW hands out the first entry together with the handle: it
  // waits in `data` until next() is first called.
  WIN32_FIND_DATAW data{};
  bool pending = false;

  // A reparse point (symbolic link, junction) is never a directory. Unlike
  // some POSIX file systems, Windows always has the type at hand, so finding
  // it cannot fail.
  static Kind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return Kind::directory;
    }
    return Kind::other;
  }
};

Listing::Listing(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listing::Listing(Listing&&) noexcept = default;
Listing& Listing::operator=(Listing&&) noexcept = default;
Listing::~Listing() = default;

std::expected<Listing, int> Listing::open(const fs::path& dir) {
  auto state = std::make_unique<State>();
  // FindExInfoBasic: the 8.3 short names, which nothing here reads, are not
  // looked up.
  const HANDLE search =
      ::FindFirstFileExW(os::long_form(dir / L"*").c_str(), FindExInfoBasic, &state->data,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Only the root of a drive lacks "." and "..": there, and only there,
    // "no file found" means an empty directory rather than a missing one.
    if (error == ERROR_FILE_NOT_FOUND && is_dir(dir)) return Listing(std::move(state));
    return std::unexpected(static_cast<int>(error));
  }
  state->search.reset(search);
  state->pending = true;
  return Listing(std::move(state));
}

std::expected<std::optional<Entry>, int> Listing::next() {
  for (;;) {
    if (!state_->pending) {
      if (!state_->search) return std::nullopt;
      if (!::FindNextFileW(state_->search.get(), &state_->data)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NO_MORE_FILES) return std::nullopt;
        return std::unexpected(static_cast<int>(error));
      }
    }
    state_->pending = false;
    const std::wstring name = state_->data.cFileName;
    if (name == L"." || name == L"..") continue;
    return Entry{name, State::kind_of(state_->data.dwFileAttributes)};
  }
}

// Copies one file, reading through links, with its attributes (read-only,
// hidden), the nearest Windows has to permission bits. CopyFileW refuses a
// directory (a link to one included) before it creates the target, so a
// failed copy leaves no empty file behind, and an existing target (a link
// included) is refused. Windows keeps no fifos or devices in directories,
// so nothing else needs refusing.
Outcome copy_one_file(const fs::path& source, const fs::path& target) {
  if (!::CopyFileW(os::long_form(source).c_str(), os::long_form(target).c_str(), TRUE)) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  return {};
}

// Not reached: Windows listings report no links (see file_tree.h).
Outcome copy_link(const fs::path&, const fs::path&) {
  return std::unexpected(static_cast<int>(ERROR_NOT_SUPPORTED));
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces anything.
Outcome rename_directory(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(os::long_form(from).c_str(), os::long_form(to).c_str(), 0)) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  return {};
}

std::string name_text(const fs::path& name) { return os::from_wide(name.native()); }

}  // namespace setup::file_tree
