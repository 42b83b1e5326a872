#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/paths.h"
#include "os/process.h"
#include "os/text.h"
#include "shell/paths.h"

namespace {

namespace fs = std::filesystem;

fs::path environment_path(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
  return length > 0 ? fs::path(std::wstring(value, length)) : fs::path();
}

// Windows sets APPDATA and LOCALAPPDATA from the same known folders for
// every program; the launcher asks for the folders themselves.
TEST(KnownFolders, AreTheUsersRoamingAndLocalAppData) {
  const fs::path roaming = environment_path(L"APPDATA");
  const fs::path local = environment_path(L"LOCALAPPDATA");
  ASSERT_FALSE(roaming.empty());
  ASSERT_FALSE(local.empty());
  EXPECT_NE(roaming, local);
  EXPECT_EQ(os::user_data_dir().value(), roaming);
  EXPECT_EQ(os::user_config_dir().value(), roaming);
  EXPECT_EQ(os::user_state_dir().value(), local);
  EXPECT_EQ(os::user_cache_dir().value(), local);

  const shell::PathResolver paths("dev.wendra.server");
  EXPECT_EQ(paths.app_data_dir().value(), roaming / "dev.wendra.server");
  EXPECT_EQ(paths.web_profile_dir().value(), local / "dev.wendra.server");
}

TEST(ProgramFileName, AddsExeOnlyToANameWithoutExtension) {
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"node", L"node.exe"},
      {"node.exe", L"node.exe"},
      {"tool.cmd", L"tool.cmd"},
      {"caf\xC3\xA9", L"caf\u00e9.exe"},
  };
  for (const auto& [name, file] : cases)
    EXPECT_EQ(os::program_file_name(name).native(), file) << name;
}

// Installations can sit deep: the path is read in full whatever its length.
// Wine starts no program whose path has MAX_PATH characters or more, so the
// longest one here just fits MAX_PATH with its terminating NUL.
TEST(ExecutablePath, IsTheRunningProgramUpToMaxPath) {
  const fs::path child = os::executable_path().value().parent_path() / "win32_child.exe";
  const fs::path top = fs::temp_directory_path() / L"wendra-long-path";
  fs::path program = top / L"caf\u00e9 dir" / L"win32_child.exe";
  const std::size_t missing = MAX_PATH - 2 - program.native().size();  // less a separator
  program = top / L"caf\u00e9 dir" / std::wstring(missing, L'd') / L"win32_child.exe";
  ASSERT_EQ(program.native().size(), static_cast<std::size_t>(MAX_PATH - 1));
  fs::create_directories(program.parent_path());
  fs::copy_file(child, program, fs::copy_options::overwrite_existing);

  auto out = os::run_to_completion({.program = program, .args = {"exe-path"}}, 1 << 16);
  std::error_code ignored;
  fs::remove_all(top, ignored);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, os::path_text(program) + "\n");
}

}  // namespace
