#include "backend/supervisor.h"

#include <string>
#include <utility>

#include "os/log.h"

namespace backend {
namespace {

// Where the backend has ended before its wait: nothing is its.
class NoBackend final : public Running {
 public:
  std::expected<void, std::string> terminate() override { return {}; }
  std::expected<void, std::string> kill() override { return {}; }
  bool wait_for_end(std::chrono::milliseconds) override { return true; }
  bool contains(std::uint32_t) override { return false; }
};

using Phase = app::BackendPhase;
using State = app::BackendStatus::State;

std::string ending_text(const os::Termination& how) {
  if (how.exit_code) return "exit code " + std::to_string(*how.exit_code);
  if (how.signal) return "signal " + std::to_string(*how.signal);
  return "exit status unknown";
}

// The backend's own decision to end: nothing to start again.
bool ended_by_choice(const os::Termination& how) { return how.exit_code && *how.exit_code == 0; }

// A change that begins a start of its own: the start number goes up.
bool begins_a_start(Phase from, Phase to) {
  return (from == Phase::NotStarted && to != Phase::Exiting) || to == Phase::Stopping ||
         to == Phase::Paused;
}

}  // namespace

bool change_allowed(Phase from, Phase to) {
  if (to == Phase::Exiting) return from != Phase::Exiting;
  switch (from) {
    case Phase::NotStarted:
      return to == Phase::Starting || to == Phase::Failed;
    case Phase::Starting:
      return to == Phase::Ready || to == Phase::Watched || to == Phase::Failed ||
             to == Phase::Stopped;
    case Phase::Restarting:
      return to == Phase::Ready || to == Phase::Watched || to == Phase::Failed ||
             to == Phase::Stopped || to == Phase::Paused || to == Phase::GivenUp;
    case Phase::Ready:
      return to == Phase::Stopping || to == Phase::Paused || to == Phase::Stopped ||
             to == Phase::GivenUp;
    case Phase::Watched:
      return to == Phase::Ready || to == Phase::Failed || to == Phase::Stopping ||
             to == Phase::Paused || to == Phase::GivenUp;
    case Phase::Stopped:
      // A start's wait goes on after its backend has ended, and may fail.
      return to == Phase::Stopping || to == Phase::Failed;
    case Phase::Failed:
    case Phase::GivenUp:
      return to == Phase::Stopping;
    case Phase::Stopping:
    case Phase::Paused:
      return to == Phase::Restarting;
    case Phase::Exiting:
      return false;
  }
  return false;
}

std::optional<State> public_state(Phase phase) {
  switch (phase) {
    case Phase::NotStarted:
    case Phase::Starting:
      return State::Starting;
    case Phase::Ready:
      return State::Ready;
    case Phase::Watched:
    case Phase::Failed:
      return State::Failed;
    case Phase::Stopping:
    case Phase::Paused:
    case Phase::Restarting:
      return State::Restarting;
    case Phase::Stopped:
    case Phase::GivenUp:
      return State::Stopped;
    case Phase::Exiting:
      break;
  }
  return std::nullopt;
}

Supervisor::~Supervisor() {
  // Not a change anyone follows: what is left of the launcher ends, and a
  // watch still waiting must end with it.
  const std::lock_guard guard(lock_);
  phase_ = Phase::Exiting;
  wake_.notify_all();
}

bool Supervisor::change(std::uint64_t start, Phase to, std::string text) {
  if (start != start_ || !change_allowed(phase_, to)) return false;
  if (begins_a_start(phase_, to)) ++start_;
  if (const auto state = public_state(to)) {
    // A failed start keeps its failure text, which says more than how the
    // backend ended after it.
    std::string message;
    if (to == Phase::Failed && status_.state == State::Failed) {
      message = std::move(status_.message);
    } else if (*state == State::Failed || *state == State::Stopped) {
      message = std::move(text);
    }
    status_ = {*state, std::move(message)};
  }
  phase_ = to;
  publish();
  wake_.notify_all();
  return true;
}

void Supervisor::publish() {
  app::BackendSnapshot snapshot{
      .phase = phase_,
      .status = status_,
      .port = ready_port_,
      .process_runs = current_ != nullptr,
      .start = start_,
  };
  state_.backend.set(snapshot);
  outbox_.push_back(std::move(snapshot));
}

void Supervisor::deliver() {
  std::unique_lock lock(lock_);
  // The thread already telling tells these too, after the ones before them.
  if (delivering_) return;
  delivering_ = true;
  while (!outbox_.empty()) {
    const app::BackendSnapshot next = std::move(outbox_.front());
    outbox_.pop_front();
    lock.unlock();
    if (state_.on_backend_change) state_.on_backend_change(next);
    lock.lock();
  }
  delivering_ = false;
}

std::expected<Supervisor::Launched, std::string> Supervisor::launch(std::uint64_t start,
                                                                    std::uint16_t port) {
  {
    const std::lock_guard guard(lock_);
    if (phase_ == Phase::Exiting || start != start_) return Launched::No;
    launching_ = true;
    launch_port_ = port;
  }
  auto started =
      world_.start(port, [this, start](const os::Termination& how) { ended(start, how); });
  std::shared_ptr<Running> to_kill;
  std::optional<os::Termination> early_end;
  Launched launched = Launched::No;
  {
    Hold hold(*this);
    launching_ = false;
    wake_.notify_all();
    if (!started) return std::unexpected(started.error());
    current_ = std::shared_ptr<Running>(std::move(*started));
    current_start_ = start;
    publish();
    // An exit request that came meanwhile stops it: its thread has waited
    // for this launch.
    if (phase_ == Phase::Exiting && std::exchange(kill_on_launch_, false)) to_kill = current_;
    early_end = std::exchange(ended_while_launching_, std::nullopt);
    if (phase_ != Phase::Exiting && start == start_) launched = Launched::Yes;
  }
  // Asked twice, the user will not wait: nothing useful can be done about a
  // failed kill while exiting.
  if (to_kill) [[maybe_unused]]
    auto killed = to_kill->kill();
  if (early_end) ended(start, *early_end);
  return launched;
}

bool Supervisor::pause(std::chrono::milliseconds duration, std::optional<std::uint64_t> start) {
  std::unique_lock lock(lock_);
  const bool cut_short = world_.wait_until(lock, wake_, world_.now() + duration, [&] {
    return phase_ == Phase::Exiting ||
           (start && (start_ != *start || !current_ || current_start_ != *start));
  });
  return !cut_short;
}

bool Supervisor::ready(std::uint64_t start, std::uint16_t port) {
  Hold hold(*this);
  // Ended (or replaced) between its answer and now: its end has been told;
  // or it is being stopped for the exit.
  if (!current_ || current_start_ != start || start != start_ ||
      !change_allowed(phase_, Phase::Ready)) {
    return false;
  }
  ready_port_ = port;
  ready_since_ = world_.now();
  return change(start, Phase::Ready);
}

void Supervisor::watch_after_failed_wait(std::uint64_t start, std::uint16_t port) {
  world_.run_detached([this, start, port] {
    std::unique_lock lock(lock_);
    const auto until = world_.now() + kWatchFor;
    while (world_.now() < until) {
      const bool over = world_.wait_until(lock, wake_, world_.now() + kWatchEvery, [&] {
        return phase_ != Phase::Watched || start_ != start;
      });
      if (over) return;
      // The connection attempt may take a while; the backend's end or an
      // exit request must not wait for it.
      const std::shared_ptr<Running> running = current_;
      lock.unlock();
      if (running && world_.port_answers(port, *running) && ready(start, port)) {
        log_.out("Backend server is ready on port " + std::to_string(port) + " (after the wait)");
        return;
      }
      lock.lock();
    }
  });
}

std::expected<std::optional<std::uint16_t>, std::string> Supervisor::launch_and_wait(
    std::uint64_t start, std::uint16_t port, const ReadinessPause& pause_between) {
  const auto launched = launch(start, port);
  if (!launched) {
    Hold hold(*this);
    change(start, Phase::Failed, launched.error());
    return std::unexpected(launched.error());
  }
  if (*launched == Launched::No) return std::optional<std::uint16_t>();
  std::shared_ptr<Running> running;
  {
    const std::lock_guard guard(lock_);
    if (current_start_ == start) running = current_;
  }
  // A backend that has ended already has no listener of its own: the wait
  // runs out, as it does for any backend that never listens.
  static NoBackend ended;
  const auto waited = world_.wait_for_backend(port, pause_between, running ? *running : ended);
  if (!waited) {
    bool watched = false;
    {
      Hold hold(*this);
      const bool runs = current_ && current_start_ == start;
      watched = change(start, runs ? Phase::Watched : Phase::Failed, waited.error()) && runs;
    }
    if (watched) watch_after_failed_wait(start, port);
    return std::unexpected(waited.error());
  }
  if (*waited == WaitEnd::ExitRequested) return std::optional<std::uint16_t>();
  ready(start, port);
  return std::optional<std::uint16_t>(port);
}

std::expected<std::optional<std::uint16_t>, std::string> Supervisor::start_and_wait(
    std::uint16_t port, const ReadinessPause& pause_between) {
  std::uint64_t start;
  {
    Hold hold(*this);
    // Refused once the launcher exits: nothing is started then.
    if (!change(start_, Phase::Starting)) return std::optional<std::uint16_t>();
    start = start_;
  }
  return launch_and_wait(start, port, pause_between);
}

std::string Supervisor::address_to_open(std::uint16_t port) {
  std::shared_ptr<Running> running;
  {
    const std::lock_guard guard(lock_);
    running = current_;
  }
  const std::string port_text = std::to_string(port);
  if (running) {
    if (const auto other = world_.other_ipv6_listener(port, *running)) {
      log_.out("Another program listens on [::1]:" + port_text + " (" + *other +
               "), where a browser may look for localhost: opening http://127.0.0.1:" + port_text +
               " instead");
      return "http://127.0.0.1:" + port_text;
    }
  }
  return "http://localhost:" + port_text;
}

void Supervisor::first_start_failed(const std::string& failure) {
  Hold hold(*this);
  change(start_, Phase::Failed, failure);
}

void Supervisor::stop(const std::shared_ptr<Running>& process, std::chrono::milliseconds grace) {
  if (auto asked = process->terminate(); !asked) {
    // It cannot be asked, so it cannot be waited for either.
    log_.err("Failed to ask the server sidecar to stop: " + asked.error());
  } else if (process->wait_for_end(grace)) {
    return;
  }
  if (auto killed = process->kill(); !killed) {
    log_.err("Failed to kill the server sidecar: " + killed.error());
    return;
  }
  process->wait_for_end(grace);
}

std::expected<void, std::string> Supervisor::restart() {
  std::shared_ptr<Running> old;
  std::uint64_t start;
  {
    Hold hold(*this);
    if (!change(start_, Phase::Stopping)) {
      std::string why = "a restart is already running";
      if (phase_ == Phase::Exiting) {
        why = "the launcher is exiting";
      } else if (phase_ == Phase::NotStarted || phase_ == Phase::Starting) {
        why = "the server is still starting";
      }
      hold.lock().unlock();
      log_.out("Restart refused: " + why);
      return std::unexpected(why);
    }
    crashes_ = 0;
    // From here the old backend's end is asked for: no crash, no news.
    old = current_;
    start = start_;
    hold.lock().unlock();
    log_.out("Restarting backend server...");
  }
  world_.run_detached([this, start, old = std::move(old)]() mutable {
    start_again(start, std::move(old), std::chrono::milliseconds(0));
  });
  return {};
}

void Supervisor::start_again(std::uint64_t start, std::shared_ptr<Running> old,
                             std::chrono::milliseconds delay) {
  if (old) stop(old, kGrace);
  old.reset();
  if (delay.count() > 0 && !pause(delay, std::nullopt)) return;

  std::uint16_t port;
  {
    Hold hold(*this);
    if (!change(start, Phase::Restarting)) return;  // the launcher exits
    port = launch_port_;
  }
  // The old port only while it is free: another program may have taken it
  // since the old backend ended.
  if (!world_.port_is_available(port)) {
    const auto free_port = world_.find_available_port();
    if (!free_port) {
      Hold hold(*this);
      change(start, Phase::Failed, free_port.error());
      return;
    }
    port = *free_port;
  }
  log_.out("Starting backend server (sidecar) on port " + std::to_string(port) + "...");
  // The pauses end early when the launcher exits or the new backend ends:
  // its end has then been told already.
  [[maybe_unused]] const auto outcome = launch_and_wait(
      start, port,
      [this, start](std::chrono::milliseconds between) { return pause(between, start); });
}

void Supervisor::ended(std::uint64_t start, const os::Termination& how) {
  Hold hold(*this);
  if (launching_ && start == start_) {
    // Told before its launch has made it the current one: the launch tells
    // it on.
    ended_while_launching_ = how;
    return;
  }
  if (!current_ || current_start_ != start) return;
  current_.reset();
  publish();
  wake_.notify_all();
  // Its end was asked for (a restart, the exit): no crash, no news.
  if (start != start_ || phase_ == Phase::Exiting) return;
  // A backend started again after a crash that ends before it is ready
  // counts as one more crash; the first start's end before readiness is the
  // start's failure, and an end with status 0 the backend's own decision.
  const bool was_ready = phase_ == Phase::Ready;
  const std::string ending = ending_text(how);
  if (ended_by_choice(how) || (!was_ready && crashes_ == 0)) {
    crashes_ = 0;
    change(start, phase_ == Phase::Watched ? Phase::Failed : Phase::Stopped, ending);
    return;
  }
  if (was_ready && world_.now() - ready_since_ >= kStableRun) crashes_ = 0;
  ++crashes_;
  if (crashes_ >= kStartsInARow) {
    crashes_ = 0;
    change(start, Phase::GivenUp, ending);
    hold.lock().unlock();
    log_.err("Backend server ended " + std::to_string(kStartsInARow) + " times in a row (" +
             ending + "); not starting it again");
    return;
  }
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstCrashPause) *
                     (1 << (crashes_ - 1));
  // The starts of the run are counted from the one that ended first.
  const int attempt = crashes_ + 1;
  change(start, Phase::Paused);
  const std::uint64_t next = start_;
  hold.lock().unlock();
  log_.err("Backend server ended unexpectedly (" + ending + "); starting it again in " +
           std::to_string(delay.count() / 1000) + " s (attempt " + std::to_string(attempt) +
           " of " + std::to_string(kStartsInARow) + ")");
  world_.run_detached([this, next, delay] { start_again(next, nullptr, delay); });
}

void Supervisor::request_exit(std::chrono::milliseconds grace, std::function<void()> stopped) {
  std::shared_ptr<Running> process;
  bool first;
  {
    Hold hold(*this);
    first = change(start_, Phase::Exiting);
    if (!first && launching_) kill_on_launch_ = true;
    process = current_;
  }
  if (!first) {
    // Asked twice, the user will not wait: nothing useful can be done about
    // a failed kill while exiting.
    if (process) [[maybe_unused]]
      auto killed = process->kill();
    return;
  }
  world_.run_detached(
      [this, process = std::move(process), grace, stopped = std::move(stopped)]() mutable {
        if (!process) {
          // A launch under way spawns without the lock: its backend is this
          // exit's to stop once it is there.
          std::unique_lock lock(lock_);
          world_.wait_until(lock, wake_, world_.now() + kGrace, [&] { return !launching_; });
          process = current_;
        }
        if (process) stop(process, grace);
        process.reset();
        if (stopped) stopped();
      });
}

}  // namespace backend
