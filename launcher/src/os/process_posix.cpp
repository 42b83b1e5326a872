/*
 * Runs child processes on POSIX systems and collects what they print. A command passes through
 * spawn_piped, which connects three pipes and starts the program as leader of its own process
 * group, then through a poll loop that drains both output pipes, and last through waitpid, which
 * yields the exit code or signal. Child holds a pid and the write end of a stdin pipe, and its
 * kill() depends on the pid naming a group too.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "os/process.h"
#include "os/text.h"
#include "os/unique_fd.h"

extern char** environ;

namespace os {

struct Child::Impl {
  pid_t pid = -1;  // also the id of the child's process group
  UniqueFd stdin_pipe;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
// Defined here, where Impl is complete, as unique_ptr needs to delete it. Destruction sends the
// child no signal.
Child::~Child() = default;

int Child::pid() const { return impl_->pid; }

std::expected<void, std::string> Child::kill() {
  impl_->stdin_pipe.reset();
  // The group first: it reaches whatever the child started. ESRCH means the
  // group is gone already, which is what a kill wants.
  if (::kill(-impl_->pid, SIGKILL) == 0 || errno == ESRCH) return {};
  // Reached when the group could not be signalled for a reason other than ESRCH; the child alone
  // is then tried.
  if (::kill(impl_->pid, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error_text(errno));
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the launcher's pipe ends out of its children: a child holding a write end
  // of its own stdin would never read end-of-file. The copies dup2 makes in the child don't carry
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The environment of the child: ours, with `additions` applied in order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : additions) {
    const std::string prefix = name + "=";
    // The "=" in the prefix keeps PATH from matching PATHX=1. Erasing before adding lets the last
    // duplicate win: additions A=1 and A=2 leave only A=2.
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct Spawned {
  pid_t pid;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// On return the child's pipe ends close with the local pipes, while the launcher's are moved out.
// Were a write end kept open here, reading the output would never reach its end.
std::expected<Spawned, std::string> spawn_piped(const Command& command) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  for (auto* p : {&in, &out, &err}) {
    if (!*p) return std::unexpected(p->error());
  }

  SpawnAttributes sa;
  ::posix_spawn_file_actions_adddup2(&sa.actions_, in->read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, err->write.get(), STDERR_FILENO);
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(&sa.actions_, command.working_dir->c_str());
  }

  // The launcher ignores SIGPIPE and may block signals in its threads; the
  // child starts with the defaults a program expects.
  sigset_t all, none;
  // A process group of 0 gives the child a new group numbered by its own pid, which the negative
  // pid in kill() addresses.
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(command.program.native());
  argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
  // Pointers are taken only once argv_storage is complete, since a later insertion could
  // reallocate it and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage = child_environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and does not search PATH.
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &sa.actions_, &sa.attr_,
                               argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return Spawned{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

void wait_for_exit(pid_t pid, Output& output) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
}

}  // namespace

std::expected<Output, std::string> run_to_completion(const Command& command,
                                                     std::size_t max_output_bytes) {
  auto spawned = spawn_piped(command);
  if (!spawned) return std::unexpected(spawned.error());
  spawned->stdin_write.reset();  // the child reads end-of-file at once

  Output output;
  pollfd fds[2] = {{spawned->stdout_read.get(), POLLIN, 0}, {spawned->stderr_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  char buffer[65536];
  int open_streams = 2;
  // Both streams are polled together, so a child blocked on a full stderr pipe can't stall a read
  // of stdout.
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // With a limit of 100, 90 bytes stored and 30 read, room is 10: ten are kept, twenty
        // dropped and truncated is set. Reading goes on past the limit so that the child never
        // blocks.
        const std::size_t room = max_output_bytes - std::min(max_output_bytes, sinks[i]->size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        sinks[i]->append(buffer, take);
        if (take < static_cast<std::size_t>(n)) output.truncated = true;
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop; the
        // descriptor itself stays owned by spawned.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  wait_for_exit(spawned->pid, output);
  return output;
}

}  // namespace os
