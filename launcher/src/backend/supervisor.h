// The one owner of the backend's life: its start and readiness wait, the
// graceful stop, the kill, the restart from the tray, the start again after
// a crash, and the stop when the launcher exits. Nothing else holds the
// backend's process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state.h"
#include "backend/readiness.h"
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
  // Whether something accepts a connection on 127.0.0.1 at `port` now.
  virtual bool port_answers(std::uint16_t port) = 0;
  virtual std::expected<std::uint16_t, std::string> find_available_port() = 0;
  virtual std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                               const ReadinessPause& pause) = 0;

  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits on `wake` (with `lock` held) until `done()` holds or `deadline`
  // has come; returns done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& done) = 0;
  // Runs `work` on a thread of its own, keeping the launcher alive until it
  // has returned.
  virtual void run_detached(std::function<void()> work) = 0;
  // Shows a desktop notification.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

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

  // Told, from any thread, the text of a start after the first that failed
  // (a restart's, or a crash restart's).
  using FailureReport = std::function<void(const std::string&)>;
  // Told, from any thread, that a backend whose wait failed (the first
  // start's included) is ready on `port` after all.
  using LateReadyReport = std::function<void(std::uint16_t port)>;

  // `state` receives the status and the port the commands report.
  Supervisor(World& world, app::AppState& state, FailureReport report_failure,
             LateReadyReport report_late_ready = nullptr)
      : world_(world),
        state_(state),
        report_failure_(std::move(report_failure)),
        report_late_ready_(std::move(report_late_ready)) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The first start, on `port`: starts the backend and waits until it
  // listens, pausing between attempts with `pause` (the caller's, which may
  // run the event loop). Ready: the port recorded and the status Ready. The
  // failure text as the setup reports it; nothing when an exit came first.
  // After a failed wait the backend is watched (see kWatchEvery).
  std::expected<std::optional<std::uint16_t>, std::string> start_and_wait(
      std::uint16_t port, const ReadinessPause& pause);

  // The tray's "Restart Server": the graceful stop, then a start on the same
  // port when it is free (else the first free one) and the readiness wait,
  // off the calling thread. False (and a line) while one runs already or
  // the launcher exits.
  bool restart();

  // An exit request: the first stops the backend gracefully (with `grace`)
  // wherever its life stands (starting, waiting, restarting, pausing after
  // a crash) and calls `stopped`, from another thread, once it has ended;
  // every later one kills at once.
  void request_exit(std::chrono::milliseconds grace, std::function<void()> stopped);

 private:
  void ended(std::uint64_t generation, const os::Termination& how);
  // A restart's or a crash restart's work, on a thread of its own: the
  // graceful stop of `old` (if any), `delay`, then the start and its wait.
  void start_again(std::shared_ptr<Running> old, std::chrono::milliseconds delay);
  void failed(const std::string& failure);
  // A started backend and the number of its start.
  struct Launch {
    std::shared_ptr<Running> process;
    std::uint64_t generation = 0;
  };
  // Starts the backend and makes it the current one; no process when the
  // launcher exits (nothing is started then).
  std::expected<Launch, std::string> launch(std::uint16_t port);
  // Waits `duration` unless the launcher exits first (or, `while_running`,
  // the current backend ends first): false then.
  bool pause(std::chrono::milliseconds duration, bool while_running);
  void stop(const std::shared_ptr<Running>& process, std::chrono::milliseconds grace);
  // Records `generation`'s backend as ready on `port`, unless it is no
  // longer the current one; whether it was recorded.
  bool ready(std::uint64_t generation, std::uint16_t port);
  // After a failed readiness wait: tries the port of `generation`'s backend
  // every kWatchEvery, on a thread of its own, until it answers, the
  // backend ends or is replaced, kWatchFor has passed or the launcher exits.
  void watch_after_failed_wait(std::uint64_t generation, std::uint16_t port);

  World& world_;
  app::AppState& state_;
  FailureReport report_failure_;
  LateReadyReport report_late_ready_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::shared_ptr<Running> current_;  // null while no backend runs
  std::uint64_t generation_ = 0;      // of the current (or last) start
  std::uint64_t ready_generation_ = 0;
  std::uint64_t stopping_generation_ = 0;  // whose end was asked for
  std::uint16_t port_ = 0;
  bool busy_ = false;  // a restart or a crash restart is under way
  bool exiting_ = false;
  int crashes_ = 0;  // unasked ends in a row
  std::chrono::steady_clock::time_point ready_since_{};
};

}  // namespace backend
