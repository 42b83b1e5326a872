#include "backend/supervisor.h"

#include <string>
#include <utility>

#include "os/log.h"

namespace backend {
namespace {

using State = app::BackendStatus::State;

std::string ending_text(const os::Termination& how) {
  if (how.exit_code) return "exit code " + std::to_string(*how.exit_code);
  if (how.signal) return "signal " + std::to_string(*how.signal);
  return "exit status unknown";
}

// The backend's own decision to end: nothing to start again.
bool ended_by_choice(const os::Termination& how) { return how.exit_code && *how.exit_code == 0; }

}  // namespace

Supervisor::~Supervisor() {
  const std::lock_guard guard(lock_);
  exiting_ = true;
  wake_.notify_all();
}

std::expected<Supervisor::Launch, std::string> Supervisor::launch(std::uint16_t port) {
  // Under the lock, so that an exit request either comes first (and nothing
  // starts) or finds the new backend where it stops it.
  const std::lock_guard guard(lock_);
  if (exiting_) return Launch{};
  const std::uint64_t generation = ++generation_;
  auto started = world_.start(
      port, [this, generation](const os::Termination& how) { ended(generation, how); });
  if (!started) return std::unexpected(started.error());
  current_ = std::shared_ptr<Running>(std::move(*started));
  port_ = port;
  state_.set_backend_running(true);
  return Launch{current_, generation};
}

bool Supervisor::pause(std::chrono::milliseconds duration, bool while_running) {
  std::unique_lock lock(lock_);
  const std::uint64_t generation = generation_;
  const bool cut_short = world_.wait_until(lock, wake_, world_.now() + duration, [&] {
    return exiting_ || (while_running && (generation_ != generation || !current_));
  });
  return !cut_short;
}

bool Supervisor::ready(std::uint64_t generation, std::uint16_t port) {
  {
    const std::lock_guard guard(lock_);
    // Ended (or replaced) between its answer and now: its end has been told;
    // or it is being stopped for the exit.
    if (exiting_ || !current_ || generation_ != generation) return false;
    ready_generation_ = generation;
    ready_since_ = world_.now();
  }
  state_.backend_port.set(port);
  state_.set_backend_status({State::Ready, {}});
  return true;
}

void Supervisor::watch_after_failed_wait(std::uint64_t generation, std::uint16_t port) {
  world_.run_detached([this, generation, port] {
    std::unique_lock lock(lock_);
    const auto until = world_.now() + kWatchFor;
    while (world_.now() < until) {
      const bool over = world_.wait_until(lock, wake_, world_.now() + kWatchEvery, [&] {
        return exiting_ || generation_ != generation || !current_;
      });
      if (over) return;
      // The connection attempt may take a while; the backend's end or an
      // exit request must not wait for it.
      lock.unlock();
      const bool answers = world_.port_answers(port);
      if (answers && ready(generation, port)) {
        os::log_out("[KIVO] Backend server is ready on port " + std::to_string(port) +
                    " (after the wait)");
        if (report_late_ready_) report_late_ready_(port);
        return;
      }
      lock.lock();
    }
  });
}

std::expected<std::optional<std::uint16_t>, std::string> Supervisor::start_and_wait(
    std::uint16_t port, const ReadinessPause& pause_between) {
  auto launched = launch(port);
  if (!launched) return std::unexpected(launched.error());
  if (!launched->process) return std::optional<std::uint16_t>();
  const auto waited = world_.wait_for_backend(port, pause_between);
  if (!waited) {
    watch_after_failed_wait(launched->generation, port);
    return std::unexpected(waited.error());
  }
  if (*waited == WaitEnd::ExitRequested) return std::optional<std::uint16_t>();
  ready(launched->generation, port);
  return std::optional<std::uint16_t>(port);
}

void Supervisor::stop(const std::shared_ptr<Running>& process, std::chrono::milliseconds grace) {
  if (auto asked = process->terminate(); !asked) {
    // It cannot be asked, so it cannot be waited for either.
    os::log_err("[KIVO] Failed to ask the server sidecar to stop: " + asked.error());
  } else if (process->wait_for_end(grace)) {
    return;
  }
  if (auto killed = process->kill(); !killed) {
    os::log_err("[KIVO] Failed to kill the server sidecar: " + killed.error());
    return;
  }
  process->wait_for_end(grace);
}

bool Supervisor::restart() {
  std::shared_ptr<Running> old;
  {
    const std::lock_guard guard(lock_);
    if (busy_ || exiting_) {
      os::log_out("[KIVO] Restart refused: a restart is already running");
      return false;
    }
    busy_ = true;
    crashes_ = 0;
    // From here the old backend's end is asked for: no crash, no news.
    stopping_generation_ = generation_;
    old = current_;
  }
  os::log_out("[KIVO] Restarting backend server...");
  state_.set_backend_status({State::Restarting, {}});
  world_.run_detached([this, old = std::move(old)]() mutable {
    start_again(std::move(old), std::chrono::milliseconds(0));
  });
  return true;
}

void Supervisor::failed(const std::string& failure) {
  state_.set_backend_status({State::Failed, failure});
  if (report_failure_) report_failure_(failure);
}

void Supervisor::start_again(std::shared_ptr<Running> old, std::chrono::milliseconds delay) {
  auto finish = [this] {
    const std::lock_guard guard(lock_);
    busy_ = false;
  };
  if (old) stop(old, kGrace);
  old.reset();
  if (delay.count() > 0 && !pause(delay, false)) return finish();

  std::uint16_t port;
  {
    const std::lock_guard guard(lock_);
    if (exiting_) {
      busy_ = false;
      return;
    }
    port = port_;
  }
  // The old port only while it is free: another program may have taken it
  // since the old backend ended.
  if (!world_.port_is_available(port)) {
    const auto free_port = world_.find_available_port();
    if (!free_port) {
      finish();
      return failed(free_port.error());
    }
    port = *free_port;
  }
  os::log_out("[KIVO] Starting backend server (sidecar) on port " + std::to_string(port) + "...");
  auto launched = launch(port);
  if (!launched) {
    finish();
    return failed(launched.error());
  }
  if (!launched->process) return finish();  // the launcher exits
  launched->process.reset();
  // The pauses end early when the launcher exits or the new backend ends:
  // its end has then been told already.
  const auto waited = world_.wait_for_backend(
      port, [this](std::chrono::milliseconds between) { return pause(between, true); });
  finish();
  if (!waited) {
    failed(waited.error());
    return watch_after_failed_wait(launched->generation, port);
  }
  if (*waited == WaitEnd::Ready) ready(launched->generation, port);
}

void Supervisor::ended(std::uint64_t generation, const os::Termination& how) {
  std::unique_lock lock(lock_);
  if (generation != generation_) return;
  current_.reset();
  wake_.notify_all();
  state_.set_backend_running(false);
  if (exiting_ || stopping_generation_ == generation) return;
  // A backend started again after a crash that ends before it is ready
  // counts as one more crash; the first start's end before readiness is the
  // start's failure, and an end with status 0 the backend's own decision.
  const bool was_ready = ready_generation_ == generation;
  if (ended_by_choice(how) || (!was_ready && crashes_ == 0)) {
    crashes_ = 0;
    lock.unlock();
    // A failed start keeps its failure text, which says more than how the
    // backend ended after it.
    state_.set_backend_status_unless(
        [](const app::BackendStatus& held) { return held.state == State::Failed; },
        {State::Stopped, ending_text(how)});
    return;
  }
  if (was_ready && world_.now() - ready_since_ >= kStableRun) crashes_ = 0;
  ++crashes_;
  const std::string ending = ending_text(how);
  if (crashes_ >= kStartsInARow) {
    crashes_ = 0;
    lock.unlock();
    const std::string times = std::to_string(kStartsInARow) + " times in a row (" + ending + ")";
    os::log_err("[KIVO] Backend server ended " + times + "; not starting it again");
    state_.set_backend_status({State::Stopped, ending});
    world_.notify("Wendra Server", "Wendra Server stopped: the server ended " + times);
    return;
  }
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstCrashPause) *
                     (1 << (crashes_ - 1));
  busy_ = true;
  // The starts of the run are counted from the one that ended first.
  const int attempt = crashes_ + 1;
  lock.unlock();
  os::log_err("[KIVO] Backend server ended unexpectedly (" + ending + "); starting it again in " +
              std::to_string(delay.count() / 1000) + " s (attempt " + std::to_string(attempt) +
              " of " + std::to_string(kStartsInARow) + ")");
  state_.set_backend_status({State::Restarting, {}});
  world_.run_detached([this, delay] { start_again(nullptr, delay); });
}

void Supervisor::request_exit(std::chrono::milliseconds grace, std::function<void()> stopped) {
  std::shared_ptr<Running> process;
  bool first;
  {
    const std::lock_guard guard(lock_);
    first = !exiting_;
    exiting_ = true;
    wake_.notify_all();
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
        if (process) stop(process, grace);
        process.reset();
        if (stopped) stopped();
      });
}

}  // namespace backend
