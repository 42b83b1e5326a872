// The autostart entry of the XDG desktops: a desktop entry in
// $XDG_CONFIG_HOME/autostart, named after the application identifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/manifest.h"
#include "os/log.h"
#include "os/paths.h"
#include "os/private_dirs.h"
#include "os/text.h"
#include "os/unique_fd.h"
#include "setup/autostart.h"
#include "setup/desktop_entry.h"
#include "setup/installation_access.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> failure(const fs::path& path, int code) {
  return std::unexpected(os::diagnostic_form(path.native()) + ": " + os::os_error_text(code));
}

// The entry as it is now. A file that cannot be read is treated as absent,
// since a fresh entry is then the best there is; anything other than a
// regular file is left alone, as the user (or another program) put it there.
std::expected<std::optional<std::string>, std::string> read_existing(const fs::path& path) {
  // O_NONBLOCK: a FIFO in its place must not hang the start.
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(os::diagnostic_form(path.native()) + " is not a regular file");
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os::os_error_text(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A file created next to the target, removed again unless it was renamed
// over the target. Its name does not end in ".desktop", so no session reads
// it even while it exists.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::string> create_beside(const fs::path& target) {
    // The process id keeps two starting launchers apart; the attempt number
    // steps over a file a crashed start left behind.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path path = target.parent_path() /
                            ("." + target.filename().native() + "." + std::to_string(::getpid()) +
                             "." + std::to_string(attempt) + ".tmp");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) return TemporaryFile(path, os::UniqueFd(fd));
      if (errno != EEXIST) return failure(path, errno);
    }
    return std::unexpected("no free temporary name beside " + os::diagnostic_form(target.native()));
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Writes `content` durably and only then puts the file in the place of
  // `target`, so that a crash leaves either the old entry or the new one.
  std::expected<void, std::string> commit(std::string_view content, const fs::path& target) {
    if (auto written = write_all(fd_.get(), content); !written) return written;
    if (::fsync(fd_.get()) != 0) return failure(path_, errno);
    if (::close(fd_.release()) != 0) return failure(path_, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return failure(target, errno);
    path_.clear();
    return {};
  }

 private:
  TemporaryFile(fs::path path, os::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  fs::path path_;
  os::UniqueFd fd_;
};

fs::path autostart_entry_path(const fs::path& config_dir) {
  return config_dir / "autostart" / (std::string(app::kIdentifier) + ".desktop");
}

// Writes the entry, refreshed, with the user's choice `enabled` when one is
// given and as it was otherwise.
std::expected<void, std::string> write_autostart_entry(std::optional<bool> enabled = std::nullopt) {
  const auto program = os::executable_path();
  if (!program) return std::unexpected(program.error());

  const auto config_dir = os::user_config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());
  const fs::path target = autostart_entry_path(*config_dir);
  const fs::path directory = target.parent_path();
  const auto existing = read_existing(target);
  if (!existing) return std::unexpected(existing.error());
  // The icon is the one the package installs into the icon theme under the
  // application's identifier. The content comes before the directory, so
  // that a program path with no entry creates nothing.
  auto content = refreshed_autostart_entry(*existing, {.name = app::app_manifest.product_name,
                                                       .icon = app::kIdentifier,
                                                       .program_path = program->native()});
  if (!content) return std::unexpected(content.error());
  if (enabled) *content = autostart_entry_with(*content, *enabled);

  if (auto made = os::make_private_dirs(directory); !made) return failure(directory, made.error());
  auto temporary = TemporaryFile::create_beside(target);
  if (!temporary) return std::unexpected(temporary.error());
  return temporary->commit(*content, target);
}

}  // namespace

std::expected<bool, std::string> autostart_enabled() {
  const auto config_dir = os::user_config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());
  const auto existing = read_existing(autostart_entry_path(*config_dir));
  if (!existing) return std::unexpected(existing.error());
  // Without an entry nothing starts at logon.
  return *existing && autostart_entry_enabled(**existing);
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
  if (enabled) {
    if (const auto program = os::executable_path()) {
      if (const auto open = changeable_by_others(*program)) {
        return std::unexpected(changeable_installation_text(*open));
      }
    }
  }
  return write_autostart_entry(enabled);
}

void register_autostart(const os::Log& log) {
  // Starting at logon is a convenience: no failure here, not even running
  // out of memory, may stop the launcher or clutter its output.
  try {
    // On a shared machine another account could swap the program for its
    // own, which would then run as this user at every login.
    if (const auto program = os::executable_path()) {
      if (const auto open = changeable_by_others(*program)) {
        log.err("Autostart not registered: " + changeable_installation_text(*open));
        return;
      }
    }
    if (write_autostart_entry()) log.out("Autostart registered");
  } catch (...) {
  }
}

}  // namespace setup
