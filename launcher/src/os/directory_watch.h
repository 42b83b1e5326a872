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

}  // namespace os
