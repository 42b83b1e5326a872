// The backend's life: the one owner of its process, and the one place
// where its phase changes. Its start and readiness wait, the graceful stop,
// the kill, the restart, the start again after a crash and the stop when the
// launcher exits all move it from one app::BackendPhase to another through
// Supervisor::change, which refuses a change its table does not allow:
//
//   NotStarted  -> Starting (the setup's start), Failed (the setup's steps)
//   Starting    -> Ready, Watched, Failed, Stopped
//   Restarting  -> Ready, Watched, Failed, Stopped, Paused, GivenUp
//   Ready       -> Stopping (restart), Paused (crash), Stopped, GivenUp
//   Watched     -> Ready (after all), Failed (ended), Stopping, Paused, GivenUp
//   Failed, Stopped, GivenUp -> Stopping; Stopped -> Failed (its wait ran on)
//   Stopping, Paused -> Restarting
//   every phase but Exiting -> Exiting
//
// Each change publishes an app::BackendSnapshot into AppState; the commands,
// the presentation and the exit handler read nothing else of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state.h"
#include "backend/readiness.h"
#include "os/log.h"
#include "os/process.h"

namespace backend {

// One run of the backend, as the supervisor handles it; its calls may come
// from any thread.
class Running {
 public:
  virtual ~Running() = default;
  // Asks it (and what it started) to end.
  virtual std::expected<void, std::string> terminate() = 0;
  virtual std::expected<void, std::string> kill() = 0;
  // True once it has ended; a kill from another thread cuts the wait short.
  virtual bool wait_for_end(std::chrono::milliseconds timeout) = 0;
  // Whether the process `pid` is it or one that it started.
  virtual bool contains(std::uint32_t pid) = 0;
};

// What the supervisor uses of the world: real processes, ports and time in
// the launcher, stand-ins in its tests.
class World {
 public:
  virtual ~World() = default;
  // Starts the backend on `port`; `ended` is called once, from any thread,
  // when it has ended and its last line has been relayed.
  virtual std::expected<std::unique_ptr<Running>, std::string> start(
      std::uint16_t port, std::function<void(const os::Termination&)> ended) = 0;
  virtual bool port_is_available(std::uint16_t port) = 0;
  // Whether `backend`'s own listener accepts a connection on 127.0.0.1 at
  // `port` now: another program's listener there is not the backend.
  virtual bool port_answers(std::uint16_t port, Running& backend) = 0;
  virtual std::expected<std::uint16_t, std::string> find_available_port() = 0;
  // The readiness wait for `backend`'s own listener; its failure names
  // another program that listens at the port.
  virtual std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                               const ReadinessPause& pause,
                                                               Running& backend) = 0;
  // Another program's listener that a connection to [::1] at `port` (IPv6,
  // where a browser may try "localhost" first) would reach instead of
  // `backend`'s: what is known of it; none when there is none.
  virtual std::optional<std::string> other_ipv6_listener(std::uint16_t port, Running& backend) = 0;

  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits on `wake` (with `lock` held) until `done()` holds or `deadline`
  // has come; returns done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& done) = 0;
  // Runs `work` on a thread of its own, keeping the launcher alive until it
  // has returned.
  virtual void run_detached(std::function<void()> work) = 0;
};

// Whether the backend's life may go from `from` to `to`.
bool change_allowed(app::BackendPhase from, app::BackendPhase to);
// What the page is told of a phase; none for Exiting, which keeps the state
// it had.
std::optional<app::BackendStatus::State> public_state(app::BackendPhase phase);

class Supervisor {
 public:
  // How many starts a run of crashes gets, the first included (the fifth
  // end in a row is the last), the pauses before the starts again (doubling
  // from the first), and how long a backend must run for the count to start
  // over.
  static constexpr int kStartsInARow = 5;
  static constexpr std::chrono::seconds kFirstCrashPause{1};
  static constexpr std::chrono::seconds kStableRun{60};
  // The grace of the graceful stop.
  static constexpr std::chrono::milliseconds kGrace = os::kStopGrace;

  // A backend still alive when its readiness wait gave up may only be slow
  // (a large application's first start, a virus scanner reading its
  // files): its port is tried this often, for this long, and a backend
  // that answers then is ready after all.
  static constexpr std::chrono::seconds kWatchEvery{2};
  static constexpr std::chrono::minutes kWatchFor{5};

  // `state` receives the snapshots, and tells their follower of them; what
  // the supervisor has to say goes to `log`.
  Supervisor(World& world, app::AppState& state, os::Log log)
      : world_(world), state_(state), log_(std::move(log)) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The first start, on `port`: starts the backend and waits until it
  // listens, pausing between attempts with `pause` (the caller's, which may
  // run the event loop). Ready: the port, recorded. The failure text as the
  // setup reports it, recorded too; nothing when an exit came first. After
  // a failed wait a backend still running is watched (see kWatchEvery).
  std::expected<std::optional<std::uint16_t>, std::string> start_and_wait(
      std::uint16_t port, const ReadinessPause& pause);

  // The first start failed before its launch, with `failure`.
  void first_start_failed(const std::string& failure);

  // The tray's "Restart Server": the graceful stop, then a start on the same
  // port when it is free (else the first free one) and the readiness wait,
  // off the calling thread. Refused (with a line saying why) while a start
  // or a restart runs already, or the launcher exits.
  std::expected<void, std::string> restart();

  // The address to open in the browser for the backend on `port`:
  // "http://localhost:{port}", unless another program listens where
  // "localhost" may lead instead of the backend ([::1]); then, with a line
  // that says why, "http://127.0.0.1:{port}".
  std::string address_to_open(std::uint16_t port);

  // An exit request: the first stops the backend gracefully (with `grace`)
  // wherever its life stands (starting, waiting, restarting, pausing after
  // a crash) and calls `stopped`, from another thread, once it has ended;
  // every later one kills at once.
  void request_exit(std::chrono::milliseconds grace, std::function<void()> stopped);

 private:
  using Phase = app::BackendPhase;
  // The lock for a change: once released, the snapshots published while it
  // was held are told to the state's follower, in order.
  class Hold {
   public:
    explicit Hold(Supervisor& supervisor) : supervisor_(supervisor), lock_(supervisor.lock_) {}
    ~Hold() {
      if (lock_.owns_lock()) lock_.unlock();
      supervisor_.deliver();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    Supervisor& supervisor_;
    std::unique_lock<std::mutex> lock_;
  };

  // The one way the phase changes, with the lock held: refused when the
  // table does not allow it or `start` is no longer the current start (a
  // late word of an earlier one). Starting, Stopping and Paused begin a new
  // start. `text` is the failure or end text of Failed, Stopped and GivenUp;
  // Failed keeps the failure text it has. Publishes the snapshot.
  bool change(std::uint64_t start, Phase to, std::string text = {});
  // Publishes the snapshot as the fields now say, with the lock held.
  void publish();
  // Tells the follower of the published snapshots, without the lock.
  void deliver();

  void ended(std::uint64_t start, const os::Termination& how);
  // A restart's or a crash restart's work for `start`, on a thread of its
  // own: the graceful stop of `old` (if any), `delay`, the port, then the
  // launch and its wait.
  void start_again(std::uint64_t start, std::shared_ptr<Running> old,
                   std::chrono::milliseconds delay);
  // Every start's launch and wait, on `port`, and what their outcome makes
  // of the backend's life: Ready, or Watched or Failed with the failure
  // text, which is returned. Nothing when the launcher exits or the start
  // was overtaken.
  std::expected<std::optional<std::uint16_t>, std::string> launch_and_wait(
      std::uint64_t start, std::uint16_t port, const ReadinessPause& pause);
  enum class Launched { Yes, No };
  // Starts the backend for `start` and makes it the current one, spawning
  // without the lock; No when the launcher exits or the start was overtaken
  // (a backend started meanwhile is left to the exit's stop).
  std::expected<Launched, std::string> launch(std::uint64_t start, std::uint16_t port);
  // Waits `duration` unless the launcher exits first (or, with `start`, that
  // start's backend ends or a newer start begins): false then.
  bool pause(std::chrono::milliseconds duration, std::optional<std::uint64_t> start);
  void stop(const std::shared_ptr<Running>& process, std::chrono::milliseconds grace);
  // `start`'s backend answers on `port`: Ready, unless it is no longer the
  // current one; whether it was recorded.
  bool ready(std::uint64_t start, std::uint16_t port);
  // After a failed readiness wait: tries the port of `start`'s backend every
  // kWatchEvery, on a thread of its own, while it is watched and for
  // kWatchFor at most.
  void watch_after_failed_wait(std::uint64_t start, std::uint16_t port);

  World& world_;
  app::AppState& state_;
  const os::Log log_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  Phase phase_ = Phase::NotStarted;
  app::BackendStatus status_;
  std::uint64_t start_ = 0;
  std::uint16_t ready_port_ = app::kFirstBackendPort;  // the port the commands report
  std::uint16_t launch_port_ = 0;                      // of the last launch
  std::shared_ptr<Running> current_;                   // null while no backend runs
  std::uint64_t current_start_ = 0;                    // the start that launched it
  // A launch spawns without the lock: what happens to it meanwhile waits.
  bool launching_ = false;
  std::optional<os::Termination> ended_while_launching_;
  bool kill_on_launch_ = false;  // a second exit request came meanwhile
  int crashes_ = 0;              // unasked ends in a row
  std::chrono::steady_clock::time_point ready_since_{};
  std::deque<app::BackendSnapshot> outbox_;  // published, not yet told
  bool delivering_ = false;
};

}  // namespace backend
