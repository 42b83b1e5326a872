#include "setup/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/unique_fd.h"

namespace setup::file_tree {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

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

}  // namespace

struct Listing::State {
  std::unique_ptr<DIR, DirCloser> stream;

  // Some file systems do not report types in the listing; those entries are
  // looked at directly, again without following links.
  std::expected<Kind, int> kind_of(const dirent& raw) const {
    if (raw.d_type == DT_DIR) return Kind::directory;
    if (raw.d_type == DT_LNK) return Kind::link;
    if (raw.d_type != DT_UNKNOWN) return Kind::other;
    struct stat status {};
    if (::fstatat(::dirfd(stream.get()), raw.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno);
    }
    if (S_ISDIR(status.st_mode)) return Kind::directory;
    return S_ISLNK(status.st_mode) ? Kind::link : Kind::other;
  }
};

Listing::Listing(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listing::Listing(Listing&&) noexcept = default;
Listing& Listing::operator=(Listing&&) noexcept = default;
Listing::~Listing() = default;

std::expected<Listing, int> Listing::open(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(errno);
  auto state = std::make_unique<State>();
  state->stream.reset(stream);
  return Listing(std::move(state));
}

std::expected<std::optional<Entry>, int> Listing::next() {
  for (;;) {
    errno = 0;
    const dirent* raw = ::readdir(state_->stream.get());
    if (raw == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::nullopt;
    }
    const std::string name = raw->d_name;
    if (name == "." || name == "..") continue;
    return Entry{name, state_->kind_of(*raw)};
  }
}

bool path_exists(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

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
  os::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(errno);
  // The creation mode is cut by the umask; the executables in
  // node_modules/.bin need their bits.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(errno);
  if (auto pumped = pump(in.get(), out.get()); !pumped) return pumped;
  if (::close(out.release()) != 0) return std::unexpected(errno);
  return {};
}

Outcome copy_link(const fs::path& source, const fs::path& target) {
  std::string content(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(source.c_str(), content.data(), content.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < content.size()) {
      content.resize(static_cast<std::size_t>(length));
      break;
    }
    content.resize(content.size() * 2);
  }
  if (::symlink(content.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  return {};
}

Outcome rename_directory(const fs::path& from, const fs::path& to) {
  // Never over another directory, as a plain rename would replace an empty
  // one.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::string name_text(const fs::path& name) { return name.native(); }

}  // namespace setup::file_tree
