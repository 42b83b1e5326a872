#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <cwchar>
#include <memory>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/process_events.h"
#include "os/text.h"
#include "os/win32.h"

namespace os {
namespace {

// The exit code of a child ended by kill(): Windows has no signal to report
// instead, and 1 is what other runtimes use for a terminated process.
constexpr UINT kKilledExitCode = 1;

std::unexpected<std::string> last_error() {
  return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
}

}  // namespace

// ---------------------------------------------------------------- handles --

struct Child::Impl {
  DWORD pid = 0;
  UniqueHandle process;
  // Kill-on-close: the child and everything it started end when the last
  // handle to the job is closed, which the end of the launcher does however
  // it ends.
  UniqueHandle job;
  std::mutex stdin_lock;  // kill() may come from any thread
  UniqueHandle stdin_pipe;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return static_cast<int>(impl_->pid); }

namespace {

// The launcher is a windowed program without a console, and a console
// control event reaches only the processes that share the sender's console:
// it borrows the child's for the moment of sending. One at a time, since a
// process has one console.
std::mutex console_lock;

// The event reaches the sender too, whose default handling of a break is to
// end the process: the launcher wants no console event for itself, ever.
BOOL WINAPI ignore_console_events(DWORD) { return TRUE; }

// Attaching to a console makes its handles the process's standard ones,
// and freeing it closes them: the launcher's own streams (the pipes or
// files it was started with) are put back at once, so that its log goes on.
class StandardHandles {
 public:
  StandardHandles()
      : handles_{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                 ::GetStdHandle(STD_ERROR_HANDLE)} {}
  void restore() const {
    ::SetStdHandle(STD_INPUT_HANDLE, handles_[0]);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handles_[1]);
    ::SetStdHandle(STD_ERROR_HANDLE, handles_[2]);
  }

 private:
  HANDLE handles_[3];
};

std::expected<void, std::string> send_break(DWORD group) {
  const std::lock_guard guard(console_lock);
  const StandardHandles own;
  if (!::AttachConsole(group)) return last_error();
  own.restore();
  // Attaching resets the process's table of control handlers, so the one
  // that keeps the break away from the launcher is set after it, each time;
  // without it the launcher would end with the break it sends.
  if (!::SetConsoleCtrlHandler(&ignore_console_events, TRUE)) {
    const auto failure = last_error();
    ::FreeConsole();
    own.restore();
    return failure;
  }
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group) != 0;
  const auto failure = sent ? std::expected<void, std::string>() : last_error();
  ::FreeConsole();
  own.restore();
  return failure;
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Wine (8) gives a console-less child no console that a break could reach,
// and a windowed program that attaches to a console and lets go of it there
// ends at once, mid-stop. Its ntdll says that it is Wine; Windows' has no
// such export.
bool console_breaks_unavailable() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::expected<void, std::string> Child::terminate() {
  if (has_ended(impl_->process.get())) return {};
  if (console_breaks_unavailable())
    return std::unexpected("console breaks are not delivered under Wine");
  // The child leads a console process group of its own (its id is the
  // group's), so the break reaches it and what it started on its console.
  return send_break(impl_->pid);
}

std::expected<void, std::string> Child::kill() {
  {
    const std::lock_guard guard(impl_->stdin_lock);
    impl_->stdin_pipe.reset();
  }
  // The whole job: it reaches whatever the child started. A job whose
  // processes have all ended terminates without complaint.
  if (::TerminateJobObject(impl_->job.get(), kKilledExitCode)) return {};
  const auto failure = last_error();
  if (has_ended(impl_->process.get())) return {};
  return failure;
}

bool Child::contains(std::uint32_t pid) const {
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  BOOL in_job = FALSE;
  return process && ::IsProcessInJob(process.get(), impl_->job.get(), &in_job) && in_job;
}

bool Child::wait_for_end(std::chrono::milliseconds timeout) {
  return ::WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
}

namespace {

// ------------------------------------------------------------ command line --

// Appends `arg` so that the Microsoft C runtime's splitting of the command
// line (which nearly every program uses) gives it back unchanged: quoted when
// it is empty or holds white space or a quote; inside the quotes, a quote is
// preceded by a backslash, and so are the backslashes that precede a quote or
// the closing quote, since only those runs are read as escapes.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line(const Command& command) {
  // The program's own name is read differently: up to the closing quote,
  // with no escapes. A file name cannot hold a quote.
  std::wstring line = L"\"" + command.program.native() + L"\"";
  for (const std::string& arg : command.args) {
    line += L' ';
    append_quoted(line, to_wide(arg));
  }
  return line;
}

// -------------------------------------------------------------- environment --

// The name of an entry; a leading '=' belongs to it (the "=C:=C:\dir"
// entries that remember each drive's current directory).
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// Windows treats variable names without regard to case, and orders the
// block by its ordinal upper-case comparison.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

struct EnvironmentStrings {
  void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
};

// The environment of the child: ours, with `additions` applied in order, as
// the sorted, double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::wstring> entries;
  {
    const std::unique_ptr<wchar_t, EnvironmentStrings> inherited(::GetEnvironmentStringsW());
    for (const wchar_t* e = inherited.get(); e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
      entries.emplace_back(e);
    }
  }
  for (const auto& [name, value] : additions) {
    const std::wstring wide_name = to_wide(name);
    std::erase_if(entries, [&](const std::wstring& e) {
      return compare_names(name_of(e), wide_name) == CSTR_EQUAL;
    });
    entries.push_back(wide_name + L"=" + to_wide(value));
  }
  std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
    return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// ------------------------------------------------------------------- start --

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// Neither end is inheritable; the child's ends reach it through the
// attribute list alone.
std::expected<Pipe, std::string> make_pipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

class AttributeList {
 public:
  static std::expected<AttributeList, std::string> with_handles(std::vector<HANDLE> handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList list(size, std::move(handles));
    if (!::InitializeProcThreadAttributeList(list.get(), 1, 0, &size)) return last_error();
    list.initialized_ = true;
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     list.handles_->data(), list.handles_->size() * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return last_error();
    }
    return list;
  }

  AttributeList(AttributeList&& other) noexcept
      : storage_(std::move(other.storage_)),
        handles_(std::move(other.handles_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialized_) ::DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  AttributeList(SIZE_T size, std::vector<HANDLE> handles)
      : storage_(std::make_unique<std::byte[]>(size)),
        handles_(std::make_unique<std::vector<HANDLE>>(std::move(handles))) {}

  std::unique_ptr<std::byte[]> storage_;
  // The list points at the handles rather than copying them, so they live
  // on the heap, where a move leaves them in place.
  std::unique_ptr<std::vector<HANDLE>> handles_;
  bool initialized_ = false;
};

std::expected<UniqueHandle, std::string> kill_on_close_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return last_error();
  }
  return job;
}

std::expected<UniqueHandle, std::string> duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return UniqueHandle(copy);
}

struct Started {
  DWORD pid;
  UniqueHandle process;
  UniqueHandle job;
  UniqueHandle stdin_write;
  UniqueHandle stdout_read;
  UniqueHandle stderr_read;
};

// A spawn marks its child's pipe ends inheritable, process-wide, until it
// closes them after CreateProcessW. Each CreateProcessW lists the handles its
// child may have, but with one spawn at a time no spawn of ours ever runs
// while another's ends are marked, whatever it lists. Held for the whole of
// start(), and declared before the pipes so that it outlives them.
std::mutex spawn_lock;

std::expected<Started, std::string> start(const Command& command) {
  const std::lock_guard one_spawn_at_a_time(spawn_lock);
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  for (auto* p : {&in, &out, &err}) {
    if (!*p) return std::unexpected(p->error());
  }
  const HANDLE child_ends[] = {in->read.get(), out->write.get(), err->write.get()};
  for (const HANDLE h : child_ends) {
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  }
  auto attributes = AttributeList::with_handles({std::begin(child_ends), std::end(child_ends)});
  if (!attributes) return std::unexpected(attributes.error());
  auto job = kill_on_close_job();
  if (!job) return std::unexpected(job.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->read.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = attributes->get();

  std::wstring line = command_line(command);
  std::wstring environment = environment_block(command.env);
  PROCESS_INFORMATION created{};
  // Suspended until it is in its job, so that nothing it starts can escape
  // the job by being quicker. A console (without a window) and a console
  // process group of its own, so that a break can ask it, and it alone, to
  // end.
  if (!::CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED |
                            CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(),
                        command.working_dir ? command.working_dir->c_str() : nullptr,
                        &startup.StartupInfo, &created)) {
    return last_error();
  }
  UniqueHandle process(created.hProcess);
  const UniqueHandle thread(created.hThread);
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    const auto failure = last_error();
    ::TerminateProcess(process.get(), kKilledExitCode);
    return failure;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const auto failure = last_error();
    ::TerminateJobObject(job->get(), kKilledExitCode);
    return failure;
  }
  return Started{created.dwProcessId,  std::move(process),   std::move(*job),
                 std::move(in->write), std::move(out->read), std::move(err->read)};
}

// ----------------------------------------------------------------- reading --

std::expected<std::size_t, int> read_pipe(HANDLE pipe, std::span<char> buffer) {
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      // A zero-length write by the child reads as zero bytes, not as the end.
      if (n > 0) return n;
      continue;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;  // every write end is closed
    return std::unexpected(static_cast<int>(error));
  }
}

std::expected<Termination, int> wait_for(HANDLE process) {
  DWORD code = 0;
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process, &code)) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  return Termination{static_cast<int>(code), std::nullopt};
}

// The child's events as its reader threads find them, waiting for the
// receiver in a queue of bounded size: a reader whose events are not taken
// stops reading, and the child then blocks on its full pipe.
class QueueSource final : public EventSource {
 public:
  // Unread events beyond this make the readers wait.
  static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

  std::optional<std::size_t> read(const EventVisitor& visit) override {
    std::deque<ProcessEvent> ready;
    {
      std::unique_lock guard(lock_);
      readable_.wait(guard, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return std::nullopt;
      ready.swap(queue_);
      queued_bytes_ = 0;
      writable_.notify_all();
    }
    for (const ProcessEvent& event : ready) visit({event.kind, event.data, event.termination});
    return ready.size();
  }

  // The readers go on to the end of the output; what they find is dropped.
  void drain() override {
    const std::lock_guard guard(lock_);
    receiver_gone_ = true;
    queue_.clear();
    writable_.notify_all();
  }

  void send(const ProcessEventView& event) {
    std::unique_lock guard(lock_);
    writable_.wait(guard, [&] { return queued_bytes_ < kMaxQueuedBytes || receiver_gone_; });
    if (receiver_gone_) return;
    queued_bytes_ += event.data.size();
    queue_.push_back(ProcessEvent{event.kind, std::string(event.data), event.termination});
    readable_.notify_one();
  }

  void close() {
    const std::lock_guard guard(lock_);
    closed_ = true;
    readable_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable readable_, writable_;
  std::deque<ProcessEvent> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// Reads one output pipe to its end, its lines into `queue`; the pipe is
// closed as soon as it is done with.
void read_lines(UniqueHandle pipe, StreamLines lines, QueueSource& queue) {
  const EventVisitor send = [&queue](const ProcessEventView& event) { queue.send(event); };
  std::string buffer(65536, '\0');
  for (;;) {
    const auto n = read_pipe(pipe.get(), buffer);
    if (!n || *n == 0) {
      pipe.reset();
      lines.end(n ? 0 : n.error(), send);
      return;
    }
    lines.feed(std::string_view(buffer.data(), *n), send);
  }
}

// Reads both output streams on threads of their own, waits for the child
// meanwhile, and reports its end once both streams have reached theirs. The
// wait holds a handle to the job of its own until the child has ended, so
// that dropping the Child leaves the child running, as it does on other
// systems; the launcher's end still closes every handle and so ends it.
void watch_child(UniqueHandle out, UniqueHandle err, UniqueHandle process, UniqueHandle job,
                 const std::shared_ptr<QueueSource>& queue) {
  std::thread out_reader(read_lines, std::move(out),
                         StreamLines(ProcessEvent::Kind::StdoutLine, "stdout"), std::ref(*queue));
  std::thread err_reader(read_lines, std::move(err),
                         StreamLines(ProcessEvent::Kind::StderrLine, "stderr"), std::ref(*queue));
  // The wait comes first, so that the job is let go of as soon as the child
  // has ended, while its output may still drain.
  const auto ended = wait_for(process.get());
  // What the child started ends with it, as its process group does on
  // Linux: a process it started with its standard streams (a fork, a
  // cluster worker) holds the pipes' write ends, and the streams would not
  // end, nor would the child's end be told, while it lives. The Child's own
  // handle keeps the job alive, so closing this one would not end them.
  ::TerminateJobObject(job.get(), kKilledExitCode);
  job.reset();
  out_reader.join();
  err_reader.join();
  std::string text;
  queue->send(end_event(ended, text));
  queue->close();
}

// The receiver's side of the queue; the watcher holds the other.
class SharedQueueSource final : public EventSource {
 public:
  explicit SharedQueueSource(std::shared_ptr<QueueSource> queue) : queue_(std::move(queue)) {}
  std::optional<std::size_t> read(const EventVisitor& visit) override {
    return queue_->read(visit);
  }
  void drain() override { queue_->drain(); }

 private:
  std::shared_ptr<QueueSource> queue_;
};

}  // namespace

std::expected<SpawnedChild, std::string> spawn(const Command& command) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  auto waited_process = duplicate(started->process.get());
  if (!waited_process) return std::unexpected(waited_process.error());
  auto waiter_job = duplicate(started->job.get());
  if (!waiter_job) return std::unexpected(waiter_job.error());

  auto queue = std::make_shared<QueueSource>();
  std::thread(watch_child, std::move(started->stdout_read), std::move(started->stderr_read),
              std::move(*waited_process), std::move(*waiter_job), queue)
      .detach();
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = started->pid;
  impl->process = std::move(started->process);
  impl->job = std::move(started->job);
  impl->stdin_pipe = std::move(started->stdin_write);
  return SpawnedChild{EventReceiver(std::make_unique<SharedQueueSource>(std::move(queue))),
                      Child(std::move(impl))};
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

// Both copies: the C runtime's, which getenv reads, and the process's,
// which a child's environment is made from.
void remove_from_environment(const char* name) {
  ::_putenv_s(name, "");
  ::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr);
}

std::expected<std::uint32_t, std::string> start_independent(const Command& command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = command_line(command);
  std::wstring environment = environment_block(command.env);
  PROCESS_INFORMATION created{};
  // No handle of the launcher's is inherited (the instance lock above all),
  // and no job of its: it outlives the launcher.
  if (!::CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        command.working_dir ? command.working_dir->c_str() : nullptr, &startup,
                        &created)) {
    return last_error();
  }
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  return static_cast<std::uint32_t>(created.dwProcessId);
}

std::expected<Output, std::string> run_to_completion(const Command& command,
                                                     std::size_t max_output_bytes) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  started->stdin_write.reset();  // the child reads end-of-file at once

  // Beyond the limit the output is read and dropped: the child must not
  // block on a full pipe.
  const auto drain = [max_output_bytes](HANDLE pipe, std::string& sink, bool& truncated) {
    std::string buffer(65536, '\0');
    for (;;) {
      const auto n = read_pipe(pipe, buffer);
      if (!n || *n == 0) return;
      const std::size_t room = max_output_bytes - std::min(max_output_bytes, sink.size());
      const std::size_t take = std::min(room, *n);
      sink.append(buffer.data(), take);
      if (take < *n) truncated = true;
    }
  };
  Output output;
  bool stdout_truncated = false, stderr_truncated = false;
  std::thread stderr_reader(
      [&] { drain(started->stderr_read.get(), output.stderr_bytes, stderr_truncated); });
  drain(started->stdout_read.get(), output.stdout_bytes, stdout_truncated);
  stderr_reader.join();
  output.truncated = stdout_truncated || stderr_truncated;

  const auto ended = wait_for(started->process.get());
  if (!ended) return std::unexpected(os_error_text(ended.error()));
  output.exit_code = ended->exit_code;
  return output;
}

}  // namespace os
