// The file-system operations that plugin provisioning is built from, each as
// the operating system does it; one implementation per OS. Failures are the
// system's own codes (errno, or GetLastError on Windows), so that messages
// can carry the system's wording.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace setup::file_tree {

namespace fs = std::filesystem;

using Outcome = std::expected<void, int>;

enum class Kind { directory, link, other };

struct Entry {
  fs::path name;
  // The type of the entry itself: a link (or a junction) is never a
  // directory here, whatever it points at, so that no link can lead a copy
  // outside its tree or round in a loop. Windows listings report no links:
  // Setup installs none, and a reparse point made by hand is read through
  // as a file, or refused when it leads to a directory.
  std::expected<Kind, int> kind;
};

// The entries of one directory in the order the file system returns them.
class Listing {
 public:
  static std::expected<Listing, int> open(const fs::path& dir);
  Listing(Listing&&) noexcept;
  Listing& operator=(Listing&&) noexcept;
  ~Listing();

  // The next entry, std::nullopt after the last one, or the error that ended
  // the listing early.
  std::expected<std::optional<Entry>, int> next();

  struct State;

 private:
  explicit Listing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether anything is at `path`, and whether it is a directory; both follow
// links.
bool path_exists(const fs::path& path);
bool is_dir(const fs::path& path);

// Copies one file, reading through links, to the new file `target`, with
// its permissions. Nothing that is already at `target` is written to or
// through (a file, a link planted there): that fails. A directory (a link to
// one included) is refused before the target is made.
Outcome copy_one_file(const fs::path& source, const fs::path& target);

// Makes `target` a link with the same content as the link `source`, so that
// a relative link (node_modules/.bin/x -> ../x/cli.js) still leads where it
// led inside its tree.
Outcome copy_link(const fs::path& source, const fs::path& target);

// Renames the directory `from` to `to`, which must not exist yet.
Outcome rename_directory(const fs::path& from, const fs::path& to);

// An entry's name as UTF-8 for messages; on POSIX its bytes as they are.
std::string name_text(const fs::path& name);

}  // namespace setup::file_tree
