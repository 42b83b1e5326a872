/*
 * Supplies the POSIX answers that let one suite of file-system cases run on several systems:
 * captured output, listing fields, obstacles placed on disk and the error texts expected from
 * them. The two guard classes report through their bool conversion whether setup worked, so a test
 * should check it before relying on the obstacle.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "os/unique_fd.h"
#include "support/captured_output.h"
#include "support/os_files.h"

namespace testing_support {

namespace fs = std::filesystem;

Written capture_output(const std::function<void()>& body) {
  CapturedOutput out(STDOUT_FILENO), err(STDERR_FILENO);
  body();
  Written written;
  written.out = out.finish();
  written.err = err.finish();
  return written;
}

std::string listing_name(const fs::path& path) { return path.string(); }

// Octal without padding or prefix: 0644 gives "644 ", and a set-user-ID 04755 gives "4755 ".
std::string mode_field(fs::perms mode) {
  std::ostringstream text;
  text << std::oct << static_cast<unsigned>(mode) << ' ';
  return text.str();
}

bool links_and_fifos() { return true; }

bool make_fifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Empty: its presence alone records that the fifo was made. Destruction leaves the fifo on disk
// and does not bring the file back.
struct Unreadable::Held {};

// A fifo in the file's place: the tests may run as root, who reads any
// file whatever its mode, and a link is copied as a link.
Unreadable::Unreadable(const fs::path& file) {
  std::error_code error;
  // mkfifo refuses an existing name, so the file goes first; a file already absent is no error
  // here.
  fs::remove(file, error);
  if (!error && make_fifo(file)) held_ = std::make_unique<Held>();
}

Unreadable::~Unreadable() = default;

Unreadable::operator bool() const { return held_ != nullptr; }

struct HeldForReading::Held {
  os::UniqueFd fd;
};

HeldForReading::HeldForReading(const fs::path& file) {
  os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) held_ = std::make_unique<Held>(Held{std::move(fd)});
}

HeldForReading::~HeldForReading() = default;

HeldForReading::operator bool() const { return held_ != nullptr; }

std::vector<std::string> error_texts(Fault fault) {
  switch (fault) {
    case Fault::missing:
      return {"No such file or directory (os error 2)"};
    case Fault::file_in_the_way:
    case Fault::name_taken:
      return {"File exists (os error 17)"};
    case Fault::file_as_parent:
    case Fault::listing_a_file:
      return {"Not a directory (os error 20)"};
    case Fault::directory_as_file:
      return {"Is a directory (os error 21)"};
    case Fault::fifo:
    case Fault::unreadable:
      return {"Operation not supported (os error 95)"};
  }
  return {};
}

// The hex escape ends at "s", which is no hex digit, so the name holds byte 1 and then "s".
ShownName escaped_name() { return {"to\"ol\x01s", "\"to\\\"ol\\u{1}s\""}; }

// Byte 0xFF never occurs in UTF-8; the three bytes shown instead encode U+FFFD.
std::optional<ShownName> name_not_text() { return ShownName{"caf\xff", "caf\xEF\xBF\xBD"}; }

}  // namespace testing_support
