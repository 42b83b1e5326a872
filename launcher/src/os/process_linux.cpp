#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "os/instance_lock.h"
#include "os/process.h"
#include "os/process_events.h"
#include "os/text.h"
#include "os/unique_fd.h"

extern char** environ;

namespace os {

// ---------------------------------------------------------------- handles --

// How the child ended, once the thread that reaps it knows.
struct Reaped {
  std::mutex lock;
  std::condition_variable done;
  std::optional<std::expected<Termination, int>> end;
};

struct Child::Impl {
  pid_t pid = -1;
  pid_t group = -1;  // led by the child's guard, or by the child itself
  std::shared_ptr<Reaped> reaped;
  UniqueFd stdin_pipe;  // behind reaped->lock, since kill() may come from any thread
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return impl_->pid; }

namespace {

// The whole group: it reaches whatever the child started. ESRCH means it is
// gone already, which is what a stop wants.
std::expected<void, std::string> signal_group(pid_t group, int signal) {
  if (::kill(-group, signal) == 0 || errno == ESRCH) return {};
  if (::kill(group, signal) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error_text(errno));
}

}  // namespace

std::expected<void, std::string> Child::terminate() {
  {
    // Once reaped, the pid may belong to someone else.
    const std::lock_guard guard(impl_->reaped->lock);
    if (impl_->reaped->end) return {};
  }
  return signal_group(impl_->group, SIGTERM);
}

std::expected<void, std::string> Child::kill() {
  {
    const std::lock_guard guard(impl_->reaped->lock);
    impl_->stdin_pipe.reset();
    // Once reaped, the pid may belong to someone else; what was left in the
    // group is the guard's to kill.
    if (impl_->reaped->end) return {};
  }
  return signal_group(impl_->group, SIGKILL);
}

bool Child::contains(std::uint32_t pid) const {
  {
    // Once reaped, the group's number may be another's.
    const std::lock_guard guard(impl_->reaped->lock);
    if (impl_->reaped->end) return false;
  }
  // The group is the fifth field, after the name in parentheses (which may
  // hold anything, parentheses included).
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  char state = 0;
  long parent = 0, group = 0;
  if (std::sscanf(text.c_str() + name_end + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
    return false;
  }
  return group == impl_->group;
}

bool Child::wait_for_end(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->reaped->lock);
  return impl_->reaped->done.wait_for(guard, timeout,
                                      [&] { return impl_->reaped->end.has_value(); });
}

namespace {

// ------------------------------------------------------------------ spawn --

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A guard's lifeline: a socket rather than a pipe, so that telling a guard
// that was killed with its group raises no SIGPIPE (send's MSG_NOSIGNAL).
std::expected<Pipe, std::string> make_lifeline() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The environment of the child: ours, with `additions` applied in order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : additions) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A command's argument vector and environment as exec takes them; they
// point into the strings beside them, so they are made in place and stay.
struct ExecVectors {
  explicit ExecVectors(const Command& command)
      : program(command.program.native()),
        argv_storage(arguments_of(command)),
        env_storage(child_environment(command.env)),
        argv(pointers_to(argv_storage)),
        envp(pointers_to(env_storage)) {}
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  static std::vector<std::string> arguments_of(const Command& command) {
    std::vector<std::string> arguments{command.program.native()};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    return arguments;
  }

  std::string program;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

struct Spawned {
  pid_t pid;
  pid_t group;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  // The guard of the child's group, when it has one, and the write end of
  // its lifeline: closing it sets the guard off.
  pid_t guard = -1;
  UniqueFd lifeline;
};

// Everything the child does between vfork and exec: only system calls, no
// allocation, no locks, since it runs on the parent's memory.
[[noreturn]] void exec_child(pid_t parent, pid_t group, int in, int out, int err,
                             const char* working_dir, const char* program, char* const* argv,
                             char* const* envp, int error_pipe) {
  // Into the guard's group (or a group of its own, `group` being 0). A
  // launcher that dies from here on has the guard stop the child; one that
  // died before cannot, so the child does not go on.
  ::setpgid(0, group);
  if (::getppid() != parent) ::_exit(127);

  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // No descriptor of the launcher's reaches the child, whoever opened it
  // without close-on-exec.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);

  int error = 0;
  if (working_dir != nullptr && ::chdir(working_dir) != 0) {
    error = errno;
  } else {
    // The launcher ignores SIGPIPE and blocks signals in some threads; the
    // child starts with the defaults a program expects.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    error = errno;
  }
  [[maybe_unused]] auto written = ::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

// What the launcher writes to a guard's lifeline once it has reaped the
// child: what is left of the group goes at once. A lifeline that ends
// without it means that the launcher died.
constexpr char kChildReaped = 'r';

// What the guard reads of a process in /proc/<pid>/stat, with system calls
// alone; false when there is no such process.
struct StatLine {
  char state = 0;
  long group = 0;
};
bool read_stat(long pid, StatLine& stat) {
  char path[32] = "/proc/";
  char digits[24];
  int count = 0;
  for (auto rest = static_cast<unsigned long>(pid); rest > 0 || count == 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  int at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[at++] = c;

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  // "pid (name) S ppid pgrp ...": the fields after the last parenthesis.
  ssize_t i = n - 1;
  while (i >= 0 && text[i] != ')') --i;
  if (i < 0 || i + 2 >= n) return false;
  stat.state = text[i + 2];
  i += 3;
  for (int field = 0; field < 2; ++field) {  // past the parent, to the group
    while (i < n && text[i] == ' ') ++i;
    stat.group = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      stat.group = stat.group * 10 + (text[i] - '0');
  }
  return true;
}

// Sends `signal` (none when 0) to every running member of the guard's own
// group but the guard; returns how many there are. A zombie is not running:
// it has done all it will do, and its new parent reaps it in its own time.
int signal_members(pid_t group, int signal) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int members = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      long pid = 0;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0 || pid == group) continue;
      StatLine stat;
      if (!read_stat(pid, stat) || stat.group != group) continue;
      if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') continue;
      ++members;
      if (signal != 0) ::kill(static_cast<pid_t>(pid), signal);
    }
  }
  ::close(proc);
  return members;
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The guard of a child's process group: a bare fork of the launcher that
// leads the group before the child joins it, and blocks reading a lifeline
// whose other end only the launcher holds. The kernel closes that end
// however the launcher ends, and the guard then stops the group the way the
// launcher would have: SIGTERM to every member, once, up to the grace period
// for them to end, then SIGKILL to what is left, itself included. Once the
// launcher has reaped the child it says so, and the guard kills what is left
// at once. As the group's leader it also keeps the group's id from being
// reused while anything of it may still be signalled. Only system calls
// here: the fork copied a process with many threads and their locks.
[[noreturn]] void guard_group(int lifeline, int kept) {
  const pid_t group = ::getpid();
  ::setpgid(0, 0);
  // Nothing else stays open: a copy of a child's pipes would keep their end
  // from the relay, a copy of another guard's lifeline would hold that guard
  // off.
  ::dup2(lifeline, STDIN_FILENO);
  unsigned first_closed = 1;
  if (kept >= 0 && ::dup2(kept, STDOUT_FILENO) == STDOUT_FILENO) first_closed = 2;
  ::syscall(SYS_close_range, first_closed, ~0u, 0u);
  bool launcher_died = true;
  for (;;) {
    char byte;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1 && byte == kChildReaped) launcher_died = false;
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (launcher_died) {
    signal_members(group, SIGTERM);
    const long long deadline =
        monotonic_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace).count();
    while (signal_members(group, 0) > 0 && monotonic_ms() < deadline) {
      const timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Starts a guard, the leader of a new group. Signals stay blocked in it for
// good: no handler of the launcher may run there, and only SIGKILL, which
// the group's own kill sends, ends it early.
std::expected<pid_t, std::string> start_guard(const Pipe& lifeline, int kept) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t guard = ::_Fork();
  if (guard == 0) guard_group(lifeline.read.get(), kept);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (guard < 0) return std::unexpected(os_error_text(fork_error));
  // Also from here, so that the group exists before the child joins it;
  // either call may come first.
  ::setpgid(guard, guard);
  return guard;
}

// Tells a guard that its group may go, and reaps it.
void release_guard(pid_t guard, UniqueFd lifeline) {
  if (guard <= 0) return;
  [[maybe_unused]] auto sent = ::send(lifeline.get(), &kChildReaped, 1, MSG_NOSIGNAL);
  lifeline.reset();
  int status;
  while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the child in process group `group` (0: a group of its own).
std::expected<Spawned, std::string> spawn_child(const Command& command, pid_t group) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();  // carries exec's errno; closed by a successful exec
  for (auto* p : {&in, &out, &err, &status}) {
    if (!*p) return std::unexpected(p->error());
  }

  ExecVectors exec(command);
  const std::string working_dir = command.working_dir ? command.working_dir->native() : "";

  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    exec_child(parent, group, in->read.get(), out->write.get(), err->write.get(),
               command.working_dir ? working_dir.c_str() : nullptr, exec.program.c_str(),
               exec.argv.data(), exec.envp.data(), status->write.get());
  }
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(os_error_text(vfork_error));

  status->write.reset();
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(status->read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == sizeof exec_error) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(exec_error));
  }
  return Spawned{pid, group != 0 ? group : pid, std::move(in->write), std::move(out->read),
                 std::move(err->read)};
}

std::expected<Spawned, std::string> spawn_now(const Command& command, bool guarded) {
  // The guard comes first, so that the child is never without one.
  pid_t guard = -1;
  UniqueFd lifeline;
  if (guarded) {
    auto made = make_lifeline();
    if (!made) return std::unexpected(made.error());
    auto started = start_guard(
        *made, command.shares_lock != nullptr ? detail::lock_descriptor(*command.shares_lock) : -1);
    if (!started) return std::unexpected(started.error());
    guard = *started;
    lifeline = std::move(made->write);
  }
  auto spawned = spawn_child(command, guarded ? guard : 0);
  if (!spawned) {
    release_guard(guard, std::move(lifeline));
    return spawned;
  }
  spawned->guard = guard;
  spawned->lifeline = std::move(lifeline);
  return spawned;
}

Termination termination_of(int status) {
  Termination t;
  if (WIFEXITED(status)) t.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
  return t;
}

// -------------------------------------------------------------- reading --

// The child's output read on the receiver's own thread: one poll of both
// pipes, one read of each that is ready, its lines passed on as they are
// found. A line reaches its consumer without a hand-over between threads,
// and what the consumer has not asked for yet stays in the pipe.
class PipeSource final : public EventSource {
 public:
  PipeSource(UniqueFd out, UniqueFd err, std::shared_ptr<Reaped> reaped)
      : streams_{{std::move(out), {ProcessEvent::Kind::StdoutLine, "stdout"}},
                 {std::move(err), {ProcessEvent::Kind::StderrLine, "stderr"}}},
        reaped_(std::move(reaped)) {}

  std::optional<std::size_t> read(const EventVisitor& visit) override {
    if (finished_) return std::nullopt;
    if (streams_[0].pipe || streams_[1].pipe) return read_ready(visit);
    // Last: how the child ended, once it has been reaped.
    std::unique_lock guard(reaped_->lock);
    reaped_->done.wait(guard, [&] { return reaped_->end.has_value(); });
    std::string text;
    visit(end_event(*reaped_->end, text));
    finished_ = true;
    return 1;
  }

  void drain() override {
    const EventVisitor dropped = [](const ProcessEventView&) {};
    while (streams_[0].pipe || streams_[1].pipe) read_ready(dropped);
  }

 private:
  struct Stream {
    UniqueFd pipe;  // closed once the stream has ended
    StreamLines lines;
  };

  std::size_t read_ready(const EventVisitor& visit) {
    pollfd fds[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (Stream& stream : streams_) {
      if (!stream.pipe) continue;
      fds[count] = {stream.pipe.get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    std::size_t passed = 0;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) return 0;
      const int error = errno;
      for (nfds_t i = 0; i < count; ++i) passed += end_stream(*polled[i], error, visit);
      return passed;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& stream = *polled[i];
      const ssize_t n = ::read(stream.pipe.get(), buffer_.data(), buffer_.size());
      if (n > 0) {
        passed +=
            stream.lines.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), visit);
      } else if (n == 0) {
        passed += end_stream(stream, 0, visit);
      } else if (errno != EINTR && errno != EAGAIN) {
        passed += end_stream(stream, errno, visit);
      }
    }
    return passed;
  }

  // Nothing is read from an ended stream again.
  static std::size_t end_stream(Stream& stream, int error, const EventVisitor& visit) {
    stream.pipe.reset();
    return stream.lines.end(error, visit);
  }

  Stream streams_[2];
  std::shared_ptr<Reaped> reaped_;
  bool finished_ = false;
  std::string buffer_ = std::string(65536, '\0');
};

// Reaps the child as soon as it ends, so that no zombie is left while its
// output is still being read; then sets its guard off and reaps that too.
// Whatever the child left running in its group is killed with it: nothing
// could stop it later, and it may hold the child's output open. A stop has
// already given it the grace period: it got the SIGTERM with the child.
void reap(pid_t pid, const std::shared_ptr<Reaped>& reaped, pid_t guard, UniqueFd lifeline) {
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  std::expected<Termination, int> end = std::unexpected(errno);
  if (waited == pid) end = termination_of(status);
  {
    const std::lock_guard lock(reaped->lock);
    reaped->end = end;
    reaped->done.notify_all();
  }
  release_guard(guard, std::move(lifeline));
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn(const Command& command) {
  auto spawned = spawn_now(command, true);
  if (!spawned) return std::unexpected(spawned.error());

  auto reaped = std::make_shared<Reaped>();
  std::thread(reap, spawned->pid, reaped, spawned->guard, std::move(spawned->lifeline)).detach();
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = spawned->pid;
  impl->group = spawned->group;
  impl->stdin_pipe = std::move(spawned->stdin_write);
  impl->reaped = reaped;
  auto source = std::make_unique<PipeSource>(std::move(spawned->stdout_read),
                                             std::move(spawned->stderr_read), std::move(reaped));
  return SpawnedChild{EventReceiver(std::move(source)), Child(std::move(impl))};
}

std::expected<Output, std::string> run_to_completion(const Command& command,
                                                     std::size_t max_output_bytes) {
  // No guard: the launcher waits for this child, and a short command may
  // leave something running in its group on purpose.
  auto spawned = spawn_now(command, false);
  if (!spawned) return std::unexpected(spawned.error());
  spawned->stdin_write.reset();  // the child reads end-of-file at once

  Output output;
  pollfd fds[2] = {{spawned->stdout_read.get(), POLLIN, 0},
                   {spawned->stderr_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  std::string buffer(65536, '\0');
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        // Beyond the limit the output is read and dropped: the child must
        // not block on a full pipe.
        const std::size_t room = max_output_bytes - std::min(max_output_bytes, sinks[i]->size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        sinks[i]->append(buffer.data(), take);
        if (take < static_cast<std::size_t>(n)) output.truncated = true;
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const Termination t = termination_of(status);
  output.exit_code = t.exit_code;
  output.signal = t.signal;
  return output;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void remove_from_environment(const char* name) { ::unsetenv(name); }

std::expected<std::uint32_t, std::string> start_independent(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Nothing of the launcher's but its standard streams: above all not the
  // instance lock, which the successor must be able to take once the
  // launcher has gone.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  }
  // A session of its own, so that neither the launcher's group nor its
  // terminal's hang-up reaches it; the signals as a program expects them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  ExecVectors exec(command);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, exec.program.c_str(), &actions, &attributes,
                                  exec.argv.data(), exec.envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(os_error_text(error));
  return static_cast<std::uint32_t>(pid);
}

}  // namespace os
