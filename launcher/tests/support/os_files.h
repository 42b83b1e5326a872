// What the file-system tests do, or expect, differently on each operating
// system, so that one suite of cases runs on all of them; one implementation
// per OS (os_files_posix.cpp, os_files_win32.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// What this process wrote to its standard output and error while `body` ran.
struct Written {
  std::string out, err;
};
Written capture_output(const std::function<void()>& body);

// A relative path as a listing shows it: UTF-8 with "/" between its parts.
// On POSIX its bytes as they are, so that two names never look alike.
std::string listing_name(const std::filesystem::path& path);

// A file's permission bits as a listing shows them, followed by a space;
// nothing where the system keeps no such bits (Windows).
std::string mode_field(std::filesystem::perms mode);

// Whether tests can make symbolic links and fifos here. Windows makes links
// only for privileged users and keeps no fifos in directories, so the cases
// with either are POSIX's.
bool links_and_fifos();
bool make_fifo(const std::filesystem::path& path);

// Keeps a file from being read while the object lives: on POSIX the file
// becomes a dangling link (taking away its permissions would not stop
// root); on Windows it is held open without sharing, as an editor or a virus
// scanner may hold one.
class Unreadable {
 public:
  explicit Unreadable(const std::filesystem::path& file);
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;
  ~Unreadable();
  explicit operator bool() const;

  struct Held;

 private:
  std::unique_ptr<Held> held_;
};

// Holds a file open for reading while the object lives, as `tail -f` or
// `Get-Content -Wait` do. On Windows the reader shares reading and writing
// but not deletion, so that the file cannot be moved or removed meanwhile;
// on POSIX, where nothing stops a rename, it is only open.
class HeldForReading {
 public:
  explicit HeldForReading(const std::filesystem::path& file);
  HeldForReading(const HeldForReading&) = delete;
  HeldForReading& operator=(const HeldForReading&) = delete;
  ~HeldForReading();
  explicit operator bool() const;

  struct Held;

 private:
  std::unique_ptr<Held> held_;
};

// The ways the tests make file-system operations fail.
enum class Fault {
  missing,            // nothing at a path that is read
  file_in_the_way,    // a file where a directory is to be made
  file_as_parent,     // a file where a parent directory must be
  listing_a_file,     // a file listed as a directory
  directory_as_file,  // a directory copied as a file
  name_taken,         // a file copied onto a name already taken (a file, a link, a directory)
  unreadable,         // see Unreadable
  fifo,               // a fifo copied as a file
};

// The system's texts for `fault`: more than one where Windows and Wine
// answer differently, none where the fault cannot be made.
std::vector<std::string> error_texts(Fault fault);

// The one text where the system has one.
inline std::string error_text(Fault fault) {
  const std::vector<std::string> texts = error_texts(fault);
  return texts.empty() ? std::string() : texts.front();
}

// A plugin's name and how the launcher's messages show it.
struct ShownName {
  std::filesystem::path name;
  std::string shown;
};

// A name that messages must escape, in its diagnostic form. On POSIX it
// holds a quote and a control character; Windows allows neither in names,
// so there it has a character outside ASCII.
ShownName escaped_name();

// A name that is not valid text, shown with U+FFFD for what is not: on POSIX
// bytes that are not UTF-8; none on Windows, whose names are UTF-16.
std::optional<ShownName> name_not_text();

}  // namespace testing_support
