// A program started by a test, with its output streams captured, for tests
// that run the real launcher. Waits are for conditions, with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "os/unique_fd.h"

extern char** environ;

namespace testing_support {

using namespace std::chrono_literals;

// Standard error as the launcher wrote it, less the warnings and messages
// that libraries write there through GLib's default log writer, such as
// GTK's "(wendra-server:4242): dbind-WARNING **: 10:31:13.880: AT-SPI: Error
// retrieving accessibility bus address: ..." on a desktop without an
// accessibility bus. Those tell of the desktop the test runs on, not of the
// launcher; criticals, which tell of a program's mistakes, are kept. GLib
// writes an empty line before a warning, which goes with it.
inline std::string without_library_notes(std::string_view text) {
  static const std::regex note(
      R"(^(\*\* )?\([^()]+:[0-9]+\): ([^ ]+-)?(WARNING \*\*|Message|INFO|DEBUG): .*$)");
  std::string kept;
  kept.reserve(text.size());
  bool blank_before = false;  // `kept` ends with an empty line
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view with_end = end == text.npos ? text : text.substr(0, end + 1);
    text.remove_prefix(with_end.size());
    if (end != text.npos && (line.starts_with('(') || line.starts_with("** (")) &&
        std::regex_match(line.begin(), line.end(), note)) {
      if (blank_before) kept.pop_back();
      blank_before = false;
      continue;
    }
    kept += with_end;
    blank_before = line.empty() && end != text.npos;
  }
  return kept;
}

class Launched {
 public:
  // Starts `program` with `args`; `env` entries replace inherited ones, and
  // an entry with no value (nullopt) removes the variable.
  Launched(const std::filesystem::path& program,
           const std::map<std::string, std::optional<std::string>>& env,
           std::vector<std::string> args = {}) {
    int out[2], err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) entries.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
  }

  ~Launched() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  // Standard error without the libraries' notes (see without_library_notes).
  std::string err() const { return without_library_notes(err_text_); }

  // From now on each stream's bytes go to its sink as they are read instead
  // of being kept: for output far too large to hold.
  using Sink = std::function<void(std::string_view bytes)>;
  void stream_to(Sink out, Sink err) {
    out_sink_ = std::move(out);
    err_sink_ = std::move(err);
  }

  // The reader of standard output goes away: the pipe's read end is closed.
  void close_out() { out_.reset(); }

  // Reads output until `done()` holds; false when the deadline passed first.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (!read_some(deadline)) return done();
    }
    return true;
  }

  // Reads output until `line` (without its line feed) has appeared as a
  // whole line on standard output (or standard error).
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 20s,
                     bool on_stderr = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string& text = on_stderr ? err_text_ : out_text_;
    while (!has_line(text, line)) {
      if (!read_some(deadline)) return has_line(text, line);
    }
    return true;
  }

  // Waits for the process to end, reading its output meanwhile; its wait
  // status, or nothing when the deadline passed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!read_some(std::min(deadline, std::chrono::steady_clock::now() + 20ms))) {
        ::usleep(5000);  // both streams closed: the exit follows
      }
    }
    while (read_some(std::chrono::steady_clock::now() + 100ms)) {
    }
    return status_;
  }

 private:
  static bool has_line(const std::string& text, const std::string& line) {
    return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
  }

  // Reads what is there before the deadline; false when nothing can come.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    for (auto [fd, text] : {std::pair{&out_, &out_text_}, std::pair{&err_, &err_text_}}) {
      const pollfd& p = fd == &out_ ? fds[0] : fds[1];
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      const Sink& sink = fd == &out_ ? out_sink_ : err_sink_;
      if (n > 0 && sink) {
        sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n > 0) {
        text->append(buffer, n);
      } else {
        fd->reset();
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  os::UniqueFd out_, err_;
  std::string out_text_, err_text_;
  Sink out_sink_, err_sink_;
  std::optional<int> status_;
};

}  // namespace testing_support
