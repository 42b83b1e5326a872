// Plugin trees past the 260 characters of MAX_PATH: npm nests node_modules
// deep enough for that, and a seed must still copy every file.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "os/win32.h"
#include "os/private_dirs.h"
#include "setup/file_tree.h"
#include "setup/provision.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Written and read with the \\?\ form, so that the test's own access is not
// what the limit stops.
std::wstring long_name(const fs::path& path) {
  std::wstring text = path.lexically_normal().native();
  std::ranges::replace(text, L'/', L'\\');
  return L"\\\\?\\" + text;
}

bool write_file(const fs::path& path, const std::string& text) {
  // CREATE_ALWAYS replaces an existing file but makes no directories, so the parent must already
  // be there.
  const os::UniqueHandle file(::CreateFileW(long_name(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  // A handle that did not open stops the chain before the write, and a short write counts as
  // failure.
  return file &&
         ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

std::string read_file(const fs::path& path) {
  const os::UniqueHandle file(::CreateFileW(long_name(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
  // Failures come back as text, so a failed comparison prints the reason.
  if (!file) return "(cannot open)";
  char buffer[256];
  DWORD read = 0;
  if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return "(cannot read)";
  // At most 256 bytes are read, enough for this test's one line. The buffer has no terminating
  // zero, so the length must be given.
  return std::string(buffer, read);
}

TEST(FileTree, CopiesATreeDeeperThanMaxPath) {
  const testing_support::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  // Each round adds 29 characters, separator included, to the 6 of "plugin"; eleven rounds give
  // 325, the first length not below 300. The relative part alone is then past the limit, wherever
  // the temporary directory lies, while each single name stays short.
  fs::path nested = "plugin";
  while (nested.native().size() < MAX_PATH + 40) nested /= "node_modules/some-dependency";
  const fs::path source = temp.path() / "builtin", target = temp.path() / "installed";
  ASSERT_GT((target / nested).native().size(), std::size_t{MAX_PATH});

  ASSERT_TRUE(os::make_private_dirs(source / nested).has_value());
  ASSERT_TRUE(write_file(source / nested / "index.js", "module.exports = 1;\n"));
  ASSERT_TRUE(setup::file_tree::is_dir(source / nested));

  // The target does not exist yet, so the copy has to create each nested directory as well as the
  // file.
  const auto copied = setup::copy_tree(source, target);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_TRUE(setup::file_tree::path_exists(target / nested / "index.js"));
  EXPECT_EQ(read_file(target / nested / "index.js"), "module.exports = 1;\n");
}

}  // namespace
