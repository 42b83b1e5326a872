// What the end-to-end tests read about processes from /proc, and waiting for
// a condition with a deadline instead of a fixed sleep.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once `done()` is, false when `timeout` passed first.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// State, parent and process group of a process; state 0 when there is no
// such process.
inline ProcStat proc_stat(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  ProcStat result;
  if (close == std::string::npos || close + 2 >= stat.size()) return result;
  std::istringstream(stat.substr(close + 2)) >> result.state >> result.parent >> result.group;
  return result;
}

// A zombie has done all it will do: its reaper may be slow, or not ours.
inline bool running(pid_t pid) {
  const char state = proc_stat(pid).state;
  return state != 0 && state != 'Z';
}

inline bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  return eventually([&] { return std::ranges::none_of(pids, running); }, timeout);
}

// Every process whose parent is `parent`, zombies included; only those in
// process group `group` when one is given.
inline std::vector<pid_t> children_of(pid_t parent, pid_t group = 0) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const ProcStat stat = proc_stat(pid);
    if (stat.parent == parent && (group == 0 || stat.group == group)) children.push_back(pid);
  }
  return children;
}

// Peak resident memory of a running process, in KiB; 0 when unreadable.
inline long peak_memory_kib(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

}  // namespace testing_support
