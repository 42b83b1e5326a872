#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "os/paths.h"
#include "os/process.h"
#include "support/events.h"
#include "os/text.h"
#include "os/win32.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Kind = os::ProcessEvent::Kind;

fs::path beside_tests(const wchar_t* name) {
  return os::executable_path().value().parent_path() / name;
}

os::Command child(std::vector<std::string> args) {
  return {.program = beside_tests(L"win32_child.exe"), .args = std::move(args)};
}

// The real backend runtime; dev.sh puts it beside the tests.
fs::path node_exe() { return beside_tests(L"node.exe"); }

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing_support::all_events;
using testing_support::next_events;

// Wine's ntdll says so; Windows' has no such export.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string lines_of(const std::vector<os::ProcessEvent>& events, Kind kind) {
  std::string text;
  for (const auto& e : events) {
    if (e.kind == kind) text += "<" + e.data + ">";
  }
  return text;
}

// True once the process with this id has ended, waiting up to 10 seconds.
bool ends_soon(DWORD pid) {
  const os::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process || ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

TEST(RunToCompletion, EveryArgumentArrivesAsItWasGiven) {
  // Spaces, quotes, and backslashes in every position the C runtime reads
  // specially: before a quote, at the end, in runs.
  const std::vector<std::string> args = {
      "plain",
      "a b",
      "",
      "\"",
      "\"quoted\"",
      "say \"hi\" now",
      "back\\slash",
      "trailing\\",
      "two\\\\",
      "\\\"",
      "\\\\\"x",
      "a\\\\b c\\",
      "tab\there",
      "{\"json\": [1, \"two\"]}",
      "caf\xC3\xA9 \xE2\x9C\x93",
  };
  std::vector<std::string> command_args = {"args"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  auto out = os::run_to_completion(child(command_args), 1 << 20);
  ASSERT_TRUE(out.has_value()) << out.error();
  std::vector<std::string> expected;
  for (const auto& arg : args) expected.push_back("[" + arg + "]");
  EXPECT_EQ(lines_in(out->stdout_bytes), expected);
}

TEST(RunToCompletion, WorkingDirectoryAndEnvironmentAdditions) {
  const TempDir dir(L"wendra cwd caf\u00e9");
  os::Command cwd = child({"cwd"});
  cwd.working_dir = dir.path();
  auto in_dir = os::run_to_completion(cwd, 1 << 16);
  ASSERT_TRUE(in_dir.has_value()) << in_dir.error();
  EXPECT_EQ(in_dir->stdout_bytes, os::path_text(dir.path()) + "\n");

  ::SetEnvironmentVariableW(L"WENDRA_TEST_INHERITED", L"old");
  os::Command env = child({"env"});
  // Names are the same whatever their case: each replaces the one before.
  env.env = {{"wendra_test_inherited", "new"}, {"A", "1"}, {"a", "2 with spaces"}};
  auto out = os::run_to_completion(env, 1 << 20);
  ::SetEnvironmentVariableW(L"WENDRA_TEST_INHERITED", nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();

  const auto upper_name = [](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=', 1));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name;
  };
  const std::vector<std::string> entries = lines_in(out->stdout_bytes);
  std::vector<std::string> ours;
  for (const auto& e : entries) {
    if (upper_name(e) == "WENDRA_TEST_INHERITED" || upper_name(e) == "A") ours.push_back(e);
  }
  // In the order of the sorted block Windows expects, not in the order given.
  // (Only the block as a whole cannot be checked: Wine appends variables of
  // its own to every process's environment.)
  EXPECT_EQ(ours, (std::vector<std::string>{"a=2 with spaces", "wendra_test_inherited=new"}));
  EXPECT_GT(entries.size(), 5u) << "the inherited environment is kept";
}

TEST(RunToCompletion, ReportsCodeAndDrainsOutputBeyondTheLimit) {
  auto out = os::run_to_completion(child({"flood"}), 1000);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->signal.has_value());
}

TEST(Spawn, MissingProgramOrDirectoryIsTheOsError) {
  const TempDir dir(L"wendra missing");
  const os::Command missing{.program = dir.path() / "node.exe"};
  const std::string expected = os::os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(os::spawn(missing).error(), expected);
  EXPECT_EQ(os::run_to_completion(missing, 100).error(), expected);

  os::Command bad_dir = child({"cwd"});
  bad_dir.working_dir = dir.path() / "nonexistent";
  EXPECT_FALSE(os::spawn(bad_dir).has_value());
}

TEST(Spawn, DeliversLinesPerStreamThenTheEndLast) {
  auto spawned = os::spawn(child({"lines"}));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto events = all_events(spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(lines_of(events, Kind::StdoutLine), "<one\n><two\r\n><tail>");
  EXPECT_EQ(lines_of(events, Kind::StderrLine), "<e1\n>");
  EXPECT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().termination.exit_code, 3);
  EXPECT_FALSE(events.back().termination.signal.has_value());
}

TEST(Spawn, KillEndsTheChildAndAnEndedChildCountsAsKilled) {
  auto spawned = os::spawn(child({"sleep"}));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  ASSERT_TRUE(spawned->child.kill().has_value());
  const auto events = all_events(spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().termination.exit_code, 1);
  EXPECT_TRUE(ends_soon(static_cast<DWORD>(spawned->child.pid())));
  EXPECT_TRUE(spawned->child.kill().has_value()) << "killing an ended child is success";
}

// The launcher's job is closed when the launcher ends, however it ends; a
// child started from it must end with it. Here the "launcher" is a helper
// that starts a sleeper and is then terminated on its own.
TEST(Spawn, TheChildEndsWithTheLauncherThatStartedIt) {
  auto helper = os::spawn(child({"spawn-sleeper"}));
  ASSERT_TRUE(helper.has_value()) << helper.error();
  const auto first = next_events(helper->events);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.front().kind, Kind::StdoutLine) << first.front().data;
  const auto sleeper = static_cast<DWORD>(std::stoul(first.front().data));
  const os::UniqueHandle sleeper_process(::OpenProcess(SYNCHRONIZE, FALSE, sleeper));
  ASSERT_TRUE(sleeper_process);
  EXPECT_EQ(::WaitForSingleObject(sleeper_process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  const os::UniqueHandle helper_process(
      ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(helper->child.pid())));
  ASSERT_TRUE(::TerminateProcess(helper_process.get(), 9));
  EXPECT_EQ(::WaitForSingleObject(sleeper_process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the sleeper outlived its launcher";
  const auto rest = all_events(helper->events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().termination.exit_code, 9);
}

// The real backend runtime gets its one argument, its directory and its
// environment, and its output is split by the same rules.
TEST(Node, GetsItsArgumentDirectoryAndEnvironmentAndItsLinesAreRelayed) {
  if (!fs::exists(node_exe())) GTEST_SKIP() << "no node.exe beside the tests";
  const TempDir dir(L"wendra node caf\u00e9");
  const std::string arg = "C:\\Program Files\\x \"y\" z\\";
  os::Command command{
      .program = node_exe(),
      .args = {"-e",
               "console.log(JSON.stringify([process.argv.slice(1), process.cwd(),"
               " process.env.WENDRA_NODE_TEST]));"
               "process.stdout.write('a\\rb\\r\\n'); process.stderr.write('e\\n');"
               "process.stdout.write('tail'); process.exitCode = 4",
               "--", arg},
      .working_dir = dir.path(),
      .env = {{"WENDRA_NODE_TEST", "v \"a\" l\xC3\xA9"}},
  };
  auto spawned = os::spawn(command);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto events = all_events(spawned->events);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.front().kind, Kind::StdoutLine) << events.front().data;
  const auto seen = nlohmann::json::parse(events.front().data);
  EXPECT_EQ(seen[0], nlohmann::json::array({arg}));
  EXPECT_EQ(seen[1], os::path_text(dir.path()));
  EXPECT_EQ(seen[2], "v \"a\" l\xC3\xA9");
  EXPECT_EQ(lines_of(events, Kind::StdoutLine), "<" + events.front().data + "><a\rb\r\n><tail>");
  EXPECT_EQ(lines_of(events, Kind::StderrLine), "<e\n>");
  EXPECT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().termination.exit_code, 4);
}

// Asked to end, a console-less backend gets a break, which Node reports as
// SIGBREAK: it can finish, and its own exit code is what is reported.
TEST(Node, TerminateAsksTheBackendToEnd) {
  if (!fs::exists(node_exe())) GTEST_SKIP() << "no node.exe beside the tests";
  // As the launcher is: a windowed program has no console of its own.
  ::FreeConsole();
  auto spawned = os::spawn(
      {.program = node_exe(),
       .args = {"-e",
                "process.on('SIGBREAK', () => { console.log('asked'); process.exit(3); });"
                " console.log('up'); setInterval(() => {}, 1000)"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto first = next_events(spawned->events);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.front().data, "up\n");

  const auto asked = spawned->child.terminate();
  if (!asked && running_under_wine()) {
    spawned->child.kill();
    GTEST_SKIP() << asked.error();
  }
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_TRUE(spawned->child.wait_for_end(os::kStopGrace)) << "the backend did not end when asked";
  spawned->child.kill();
  const auto rest = all_events(spawned->events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(lines_of(rest, Kind::StdoutLine), "<asked\n>");
  EXPECT_EQ(rest.back().termination.exit_code, 3);
}

TEST(Node, KillEndsARunningBackend) {
  if (!fs::exists(node_exe())) GTEST_SKIP() << "no node.exe beside the tests";
  auto spawned = os::spawn(
      {.program = node_exe(), .args = {"-e", "console.log('up'); setInterval(() => {}, 1000)"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto first = next_events(spawned->events);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().data, "up\n");
  ASSERT_TRUE(spawned->child.kill().has_value());
  const auto rest = all_events(spawned->events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, Kind::Terminated);
  EXPECT_EQ(rest.back().termination.exit_code, 1);
}

}  // namespace
