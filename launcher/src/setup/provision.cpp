#include "setup/provision.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "os/log.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// Internally failures travel as errno values; they become text only at the
// edge, so that every message carries the system's own wording.
using Outcome = std::expected<void, int>;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Kind { directory, other };

struct Entry {
  std::string name;
  // The type of the entry itself: a link is never a directory here, whatever
  // it points at, so that no link can lead a copy outside its tree or round
  // in a loop.
  std::expected<Kind, int> kind;
};

// The entries of one directory in the order the file system returns them.
class Listing {
 public:
  static std::expected<Listing, int> open(const fs::path& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return std::unexpected(errno);
    return Listing(stream);
  }

  // The next entry, std::nullopt after the last one, or the error that ended
  // the listing early.
  std::expected<std::optional<Entry>, int> next() {
    for (;;) {
      errno = 0;
      const dirent* raw = ::readdir(stream_.get());
      if (raw == nullptr) {
        if (errno != 0) return std::unexpected(errno);
        return std::nullopt;
      }
      const std::string name = raw->d_name;
      if (name == "." || name == "..") continue;
      return Entry{name, kind_of(*raw)};
    }
  }

 private:
  explicit Listing(DIR* stream) : stream_(stream) {}

  // Some file systems do not report types in the listing; those entries are
  // looked at directly, again without following links.
  std::expected<Kind, int> kind_of(const dirent& raw) const {
    if (raw.d_type == DT_DIR) return Kind::directory;
    if (raw.d_type != DT_UNKNOWN) return Kind::other;
    struct stat status {};
    if (::fstatat(::dirfd(stream_.get()), raw.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno);
    }
    return S_ISDIR(status.st_mode) ? Kind::directory : Kind::other;
  }

  std::unique_ptr<DIR, DirCloser> stream_;
};

bool path_exists(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir with missing parents. Building on mkdir itself (rather than testing
// first) means a file in the way is reported the way mkdir reports it,
// "File exists", and a directory made concurrently by someone else is fine.
Outcome make_directories(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error != ENOENT) {
    if (is_dir(dir)) return {};
    return std::unexpected(error);
  }
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::unexpected(error);
  if (auto made = make_directories(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0 || is_dir(dir)) return {};
  return std::unexpected(errno);
}

Outcome write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Outcome pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(from, buffer, sizeof buffer);
    if (count == 0) return {};
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (auto written = write_all(to, buffer, static_cast<std::size_t>(count)); !written) {
      return written;
    }
  }
}

// Copies one file, reading through links, over whatever file is at `target`.
Outcome copy_one_file(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK only matters for a fifo, whose open would otherwise wait for a
  // writer that never comes; it is refused right after.
  os::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return std::unexpected(errno);
  // Checked before the target is created, so a failed copy leaves no empty
  // file behind.
  if (S_ISDIR(status.st_mode)) return std::unexpected(EISDIR);
  // Fifos, sockets and devices have no content of their own to copy, and one
  // like /dev/zero would never end.
  if (!S_ISREG(status.st_mode)) return std::unexpected(ENOTSUP);

  const mode_t mode = status.st_mode & 0777;
  os::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return std::unexpected(errno);
  // The creation mode is cut by the umask and ignored for a file that was
  // already there; the executables in node_modules/.bin need their bits.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(errno);
  if (auto pumped = pump(in.get(), out.get()); !pumped) return pumped;
  if (::close(out.release()) != 0) return std::unexpected(errno);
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
    if (!item.kind) return std::unexpected(item.kind.error());
    const fs::path from = source / item.name, to = target / item.name;
    auto copied =
        *item.kind == Kind::directory ? copy_directory(from, to) : copy_one_file(from, to);
    if (!copied) return copied;
  }
}

void seed_plugin(const fs::path& builtin, const fs::path& installed, const std::string& name) {
  if (auto copied = copy_directory(builtin, installed); copied) {
    os::log_out("[KIVO] Seeded built-in plugin: " + os::utf8_lossy(name));
  } else {
    os::log_err("[KIVO] Failed to seed plugin " + os::diagnostic_form(name) + ": " +
                os::os_error_text(copied.error()));
  }
}

// A plugin the user already has is theirs: the only thing ever added to it is
// a node_modules it lacks, since without one it cannot run at all.
void merge_runtime_deps(const fs::path& builtin, const fs::path& installed,
                        const std::string& name) {
  const fs::path source = builtin / "node_modules", target = installed / "node_modules";
  if (!is_dir(source) || is_dir(target)) return;
  if (auto copied = copy_directory(source, target); copied) {
    os::log_out("[KIVO] Merged runtime deps into existing plugin: " + os::utf8_lossy(name));
  } else {
    os::log_err("[KIVO] Failed to merge runtime deps into plugin " + os::diagnostic_form(name) +
                ": " + os::os_error_text(copied.error()));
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
    if (!item.kind || *item.kind != Kind::directory) continue;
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
    return std::unexpected("Failed to create app data dir: " + os::os_error_text(made.error()));
  }
  if (auto made = make_directories(app_data_dir / "shared-workspace"); !made) {
    return std::unexpected("Failed to create shared-workspace dir: " +
                           os::os_error_text(made.error()));
  }
  // The backend manages without installed plugins; if the directory cannot
  // be made, each seeding below fails and says so on its own line.
  const fs::path plugins_dir = app_data_dir / "plugins";
  (void)make_directories(plugins_dir);
  if (builtin_plugins_dir) provision_plugins(*builtin_plugins_dir, plugins_dir);
  return {};
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target) {
  if (auto copied = copy_directory(source, target); !copied) {
    return std::unexpected(os::os_error_text(copied.error()));
  }
  return {};
}

}  // namespace setup
