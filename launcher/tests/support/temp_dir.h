// A directory of a test's own under the system's temporary directory, removed
// with everything in it when the object goes. Portable: the Windows tests use
// it too.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testing_support {

class TempDir {
 public:
  // The directory's name is `name` and a random suffix, so that tests run
  // side by side, or a directory left behind by a killed run, never meet.
  explicit TempDir(const std::filesystem::path& name = "wendra-test") {
    const std::filesystem::path base = std::filesystem::temp_directory_path() / name;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::filesystem::path candidate = base;
      candidate += "-" + hex(random());
      std::error_code error;
      // False without an error: the name is taken, so another one is tried.
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
      if (error) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Empty when no directory could be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::string hex(unsigned value) {
    std::string text(8, '0');
    for (auto digit = text.rbegin(); digit != text.rend(); ++digit, value >>= 4) {
      *digit = "0123456789abcdef"[value & 0xF];
    }
    return text;
  }

  std::filesystem::path path_;
};

}  // namespace testing_support
