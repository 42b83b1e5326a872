// Telling when the files in a few directories have been replaced: a watch
// over each directory's own entries that speaks up once a change has been
// followed by a quiet moment, and only when the entries really differ from
// what they were (a package manager unpacks many files one after another,
// and may put back what it unpacked when it fails).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

class DirectoryWatch {
 public:
  // Watches the entries of `dirs` (not what lies below them; a directory
  // that does not exist is left out). `changed` is called on the watch's
  // own thread once an entry has been added, removed or replaced by another
  // file, or written, and nothing has changed for `quiet` since; the
  // entries as they are then are what the next change is measured from.
  static std::expected<DirectoryWatch, std::string> start(
      const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds quiet,
      std::function<void()> changed);

  DirectoryWatch(DirectoryWatch&&) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) = delete;
  // Stops the watch; `changed` is not called after it has returned.
  ~DirectoryWatch();

  struct Impl;

 private:
  explicit DirectoryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// What both files of the watch share: when to look again, and whether what
// is seen then differs from what was seen before. Its calls come from the
// watch's thread.
class Settling {
 public:
  // `stamps` describes the entries as they are now, one line each, in any
  // order: the lines differ when the entries do.
  Settling(std::chrono::milliseconds quiet, std::function<std::vector<std::string>()> stamps,
           std::function<void()> changed);
  // A change came: the entries are looked at once `quiet` has passed
  // without another.
  void noticed();
  // How long to wait for the next change before look(); none: for ever.
  std::optional<std::chrono::milliseconds> wait() const;
  // Tells of a change when the quiet moment has come and the entries differ.
  void look();

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds quiet_;
  std::vector<std::string> sorted_stamps() const;

  std::function<std::vector<std::string>()> stamps_;
  std::function<void()> changed_;
  std::vector<std::string> before_;
  std::optional<Clock::time_point> settles_;
};

}  // namespace detail

}  // namespace os
