#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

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
  pid_t pid = -1;  // also the id of the child's process group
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
  return signal_group(impl_->pid, SIGTERM);
}

std::expected<void, std::string> Child::kill() {
  {
    const std::lock_guard guard(impl_->reaped->lock);
    impl_->stdin_pipe.reset();
    // Once reaped, the pid may belong to someone else; what was left in the
    // group is the guard's to kill.
    if (impl_->reaped->end) return {};
  }
  return signal_group(impl_->pid, SIGKILL);
}

bool Child::wait_for_end(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->reaped->lock);
  return impl_->reaped->done.wait_for(guard, timeout, [&] { return impl_->reaped->end.has_value(); });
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

struct Spawned {
  pid_t pid;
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
[[noreturn]] void exec_child(pid_t parent, int in, int out, int err, const char* working_dir,
                             const char* program, char* const* argv, char* const* envp,
                             int error_pipe) {
  ::setpgid(0, 0);
  // Told when the launcher dies, even when it is killed outright: the
  // backend must never outlive it and keep the port and the data. SIGTERM,
  // so that it can finish what it is writing; the guard kills it if it does
  // not end.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the launcher died before the line above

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

// Whether the process `pid` has ended (or is a zombie that its new parent
// has not reaped yet), read from /proc with system calls alone.
bool has_ended(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int count = 0;
  for (auto rest = static_cast<unsigned>(pid); rest > 0 || count == 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  int at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[at++] = c;

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  // "pid (name) S ...": the state follows the last parenthesis.
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (stat[i] != ')') continue;
    if (i + 2 >= n) return true;
    const char state = stat[i + 2];
    return state == 'Z' || state == 'X' || state == 'x';
  }
  return true;
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The guard of a child's process group: a bare fork of the launcher that
// blocks reading a pipe whose write end only the launcher holds. The death
// signal reaches the child alone, so what the child starts would outlive a
// launcher that is killed or crashes; the guard catches that case, since the
// kernel closes the write end however the launcher ends. It then stops the
// group the way the launcher would have: SIGTERM, up to the grace period for
// the child to end, then SIGKILL to what is left, itself included. Once the
// launcher has reaped the child it says so, and the guard kills what is left
// at once. Only system calls here: the fork copied a process with many
// threads and their locks.
[[noreturn]] void guard_group(pid_t group, int lifeline) {
  // A member keeps the group's id from being reused, so the kill below can
  // reach no other group. The group is gone already if this fails.
  if (::setpgid(0, group) != 0) ::_exit(0);
  // Nothing else stays open: a copy of the child's pipes would keep their
  // end from the relay, a copy of another guard's lifeline would hold that
  // guard off.
  ::dup2(lifeline, STDIN_FILENO);
  ::syscall(SYS_close_range, 1u, ~0u, 0u);
  bool launcher_died = true;
  for (;;) {
    char byte;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1 && byte == kChildReaped) launcher_died = false;
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (launcher_died) {
    // The guard's own signals stay blocked, so the SIGTERM spares it.
    ::kill(-group, SIGTERM);
    const long long deadline =
        monotonic_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace).count();
    while (!has_ended(group) && monotonic_ms() < deadline) {
      const timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Starts the guard of the group `group`. Signals stay blocked in it for
// good: no handler of the launcher may run there, and only SIGKILL, which
// the group's own kill sends, ends it early.
std::expected<pid_t, std::string> start_guard(pid_t group, const Pipe& lifeline) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t guard = ::_Fork();
  if (guard == 0) guard_group(group, lifeline.read.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (guard < 0) return std::unexpected(os_error_text(fork_error));
  // Also from here, so that the guard is in the group before the child can
  // be reaped and before a kill of the group is sent; either call may come
  // first.
  ::setpgid(guard, group);
  return guard;
}

std::expected<Spawned, std::string> spawn_now(const Command& command, bool guarded) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();  // carries exec's errno; closed by a successful exec
  for (auto* p : {&in, &out, &err, &status}) {
    if (!*p) return std::unexpected(p->error());
  }

  std::string program = command.program.native();
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_storage);
  std::vector<std::string> env_storage = child_environment(command.env);
  std::vector<char*> envp = pointers_to(env_storage);
  const std::string working_dir = command.working_dir ? command.working_dir->native() : "";

  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    exec_child(parent, in->read.get(), out->write.get(), err->write.get(),
               command.working_dir ? working_dir.c_str() : nullptr, program.c_str(), argv.data(),
               envp.data(), status->write.get());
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
  Spawned spawned{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
  if (!guarded) return spawned;

  // The child's ends go first, so that even the guard's first moments hold
  // none of them.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  auto lifeline = make_lifeline();
  auto guard = lifeline ? start_guard(pid, *lifeline)
                        : std::expected<pid_t, std::string>(std::unexpected(lifeline.error()));
  if (!guard) {
    // A child that would outlive a killed launcher is not started at all.
    ::kill(-pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(guard.error());
  }
  spawned.guard = *guard;
  spawned.lifeline = std::move(lifeline->write);
  return spawned;
}

// The thread that starts every child. A child's death signal follows the
// thread that created it, not the process, so children are created by one
// thread that lives as long as the launcher.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs to the end
    return *spawner;
  }

  std::expected<Spawned, std::string> spawn(const Command& command, bool guarded) {
    std::packaged_task<std::expected<Spawned, std::string>()> task(
        [&command, guarded] { return spawn_now(command, guarded); });
    auto result = task.get_future();
    {
      const std::lock_guard guard(lock_);
      requests_.push_back(std::move(task));
      wake_.notify_one();
    }
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return !requests_.empty(); });
      auto task = std::move(requests_.front());
      requests_.pop_front();
      guard.unlock();
      task();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::expected<Spawned, std::string>()>> requests_;
};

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
        passed += stream.lines.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)),
                                    visit);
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
  if (lifeline) {
    [[maybe_unused]] auto sent = ::send(lifeline.get(), &kChildReaped, 1, MSG_NOSIGNAL);
  }
  lifeline.reset();
  if (guard > 0) {
    while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn(const Command& command) {
  auto spawned = Spawner::instance().spawn(command, true);
  if (!spawned) return std::unexpected(spawned.error());

  auto reaped = std::make_shared<Reaped>();
  std::thread(reap, spawned->pid, reaped, spawned->guard, std::move(spawned->lifeline)).detach();
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = spawned->pid;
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
  auto spawned = Spawner::instance().spawn(command, false);
  if (!spawned) return std::unexpected(spawned.error());
  spawned->stdin_write.reset();  // the child reads end-of-file at once

  Output output;
  pollfd fds[2] = {{spawned->stdout_read.get(), POLLIN, 0}, {spawned->stderr_read.get(), POLLIN, 0}};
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

}  // namespace os
