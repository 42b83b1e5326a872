// The backend's supervisor over a world of stand-ins: processes that end
// when the test says, ports the test holds, a clock that never waits, and
// threads that run when the test lets them.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/logs.h"
#include "app/state.h"
#include "backend/supervisor.h"
#include "support/os_files.h"

namespace {

using namespace std::chrono_literals;
using State = app::BackendStatus::State;
using Phase = app::BackendPhase;

// Declared ahead because FakeWorld keeps pointers to processes, while start() needs both
// FakeProcess and Handle complete and is therefore defined after them.
struct FakeProcess;

class FakeWorld final : public backend::World {
 public:
  std::expected<std::unique_ptr<backend::Running>, std::string> start(
      std::uint16_t port, std::function<void(const os::Termination&)> ended) override;
  bool port_is_available(std::uint16_t port) override { return !taken.contains(port); }
  bool port_answers(std::uint16_t port, backend::Running&) override {
    probed_ports.push_back(port);
    if (on_probe) on_probe();
    return answers_after_probes >= 0 && --answers_after_probes < 0;
  }
  std::expected<std::uint16_t, std::string> find_available_port() override {
    for (std::uint16_t port = 3001; port <= 3010; ++port) {
      if (!taken.contains(port)) return port;
    }
    return std::unexpected("No available ports found (3001-3010)");
  }
  std::expected<backend::WaitEnd, std::string> wait_for_backend(
      std::uint16_t port, const backend::ReadinessPause& pause, backend::Running&) override {
    waited_ports.push_back(port);
    if (!listens) {
      // A backend that never listens: the wait pauses until told to end.
      while (pause(500ms)) {
        if (++pauses_without_listener == 30) {
          return std::unexpected("Backend server failed to start after 30 seconds on port " +
                                 std::to_string(port));
        }
      }
      return backend::WaitEnd::ExitRequested;
    }
    return pause(0ms) ? backend::WaitEnd::Ready : backend::WaitEnd::ExitRequested;
  }
  std::optional<std::string> other_ipv6_listener(std::uint16_t, backend::Running&) override {
    return other_on_ipv6;
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& done) override {
    if (done()) return true;
    if (deadline > clock) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock));
      clock = deadline;
    }
    return done();
  }
  void run_detached(std::function<void()> work) override { detached.push_back(std::move(work)); }

  // Runs what was handed to threads, and what that hands on, until none is left.
  void run_threads() {
    while (!detached.empty()) {
      // Taken off the queue before it runs, because the work may append more to the same queue.
      auto work = std::move(detached.front());
      detached.pop_front();
      work();
    }
  }

  std::vector<std::shared_ptr<FakeProcess>> processes;
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> waited_ports;
  std::vector<std::chrono::milliseconds> pauses;  // the clock's waits that ran their time
  std::deque<std::function<void()>> detached;
  std::chrono::steady_clock::time_point clock{};
  bool listens = true;
  int pauses_without_listener = 0;
  std::vector<std::uint16_t> probed_ports;  // after a failed wait
  int answers_after_probes = -1;            // never, when negative
  std::function<void()> on_probe;
  std::optional<std::string> other_on_ipv6;  // another program's listener on [::1]
  std::string start_failure;
  // Run while a backend is spawned, before start() returns it.
  std::function<void(FakeProcess&)> on_start;
};

struct FakeProcess {
  std::uint16_t port;
  std::function<void(const os::Termination&)> ended;
  // When false, a request to terminate is noted but has no effect; only kill() or a direct end()
  // finishes the process.
  bool ends_when_asked = true;
  bool terminated = false;
  bool killed = false;
  bool gone = false;

  // Reports the end at most once. `gone` is set before the callback, so a callback that gets back
  // here, for instance through kill(), returns at once.
  void end(os::Termination how) {
    if (gone) return;
    gone = true;
    ended(how);
  }
};

class Handle final : public backend::Running {
 public:
  explicit Handle(std::shared_ptr<FakeProcess> process) : process_(std::move(process)) {}
  std::expected<void, std::string> terminate() override {
    process_->terminated = true;
    return {};
  }
  std::expected<void, std::string> kill() override {
    process_->killed = true;
    process_->end({.exit_code = std::nullopt, .signal = 9});
    return {};
  }
  bool wait_for_end(std::chrono::milliseconds) override {
    if (process_->terminated && process_->ends_when_asked) process_->end({.exit_code = 0});
    return process_->gone;
  }
  bool contains(std::uint32_t) override { return !process_->gone; }

 private:
  std::shared_ptr<FakeProcess> process_;
};

std::expected<std::unique_ptr<backend::Running>, std::string> FakeWorld::start(
    std::uint16_t port, std::function<void(const os::Termination&)> ended) {
  if (!start_failure.empty()) return std::unexpected(start_failure);
  auto process = std::make_shared<FakeProcess>(FakeProcess{port, std::move(ended)});
  processes.push_back(process);
  if (on_start) on_start(*process);
  return std::make_unique<Handle>(process);
}

const os::Termination kExit1{.exit_code = 1};

class SupervisorTest : public testing::Test {
 protected:
  SupervisorTest() {
    state.on_backend_change = [this](const app::BackendSnapshot& snapshot) {
      snapshots.push_back(snapshot);
    };
  }

  // The first start, ready on `port`.
  void start_ready(std::uint16_t port = 3001) {
    const auto started = supervisor.start_and_wait(port, [](auto) { return true; });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_EQ(*started, std::optional<std::uint16_t>(port));
  }
  FakeProcess& latest() { return *world.processes.back(); }
  State status() { return state.backend.get().status.state; }
  // The texts of the starts after the first that failed, as the follower
  // learns of them.
  std::vector<std::string> failures() const {
    std::vector<std::string> texts;
    Phase before = Phase::NotStarted;
    for (const app::BackendSnapshot& snapshot : snapshots) {
      const bool failed = snapshot.phase == Phase::Watched || snapshot.phase == Phase::Failed;
      if (failed && snapshot.start > 1 && before != Phase::Watched && before != snapshot.phase) {
        texts.push_back(snapshot.status.message);
      }
      before = snapshot.phase;
    }
    return texts;
  }
  // The ports of the backends found ready after their wait had failed.
  std::vector<std::uint16_t> late_ready() const {
    std::vector<std::uint16_t> ports;
    Phase before = Phase::NotStarted;
    for (const app::BackendSnapshot& snapshot : snapshots) {
      if (snapshot.phase == Phase::Ready && before == Phase::Watched) {
        ports.push_back(snapshot.port);
      }
      before = snapshot.phase;
    }
    return ports;
  }

  FakeWorld world;
  app::AppState state;
  backend::Supervisor supervisor{world, state, app::Logs().launcher};
  std::vector<app::BackendSnapshot> snapshots;
};

// The table of the backend's life, whole: each phase with the changes it
// allows and what the page is told of it; every other change is refused.
TEST(BackendLife, EachPhaseAllowsOnlyItsChanges) {
  struct Row {
    Phase from;
    std::set<Phase> to;
    std::optional<State> shown;
  };
  const Row rows[] = {
      {Phase::NotStarted, {Phase::Starting, Phase::Failed, Phase::Exiting}, State::Starting},
      {Phase::Starting,
       {Phase::Ready, Phase::Watched, Phase::Failed, Phase::Stopped, Phase::Exiting},
       State::Starting},
      {Phase::Ready,
       {Phase::Stopping, Phase::Paused, Phase::Stopped, Phase::GivenUp, Phase::Exiting},
       State::Ready},
      {Phase::Watched,
       {Phase::Ready, Phase::Failed, Phase::Stopping, Phase::Paused, Phase::GivenUp,
        Phase::Exiting},
       State::Failed},
      {Phase::Failed, {Phase::Stopping, Phase::Exiting}, State::Failed},
      {Phase::Stopping, {Phase::Restarting, Phase::Exiting}, State::Restarting},
      {Phase::Paused, {Phase::Restarting, Phase::Exiting}, State::Restarting},
      {Phase::Restarting,
       {Phase::Ready, Phase::Watched, Phase::Failed, Phase::Stopped, Phase::Paused, Phase::GivenUp,
        Phase::Exiting},
       State::Restarting},
      {Phase::Stopped, {Phase::Stopping, Phase::Failed, Phase::Exiting}, State::Stopped},
      {Phase::GivenUp, {Phase::Stopping, Phase::Exiting}, State::Stopped},
      {Phase::Exiting, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    for (int to = 0; to <= static_cast<int>(Phase::Exiting); ++to) {
      const auto phase = static_cast<Phase>(to);
      EXPECT_EQ(backend::change_allowed(row.from, phase), row.to.contains(phase))
          << static_cast<int>(row.from) << " -> " << to;
    }
    EXPECT_EQ(backend::public_state(row.from), row.shown) << static_cast<int>(row.from);
  }
}

// Each change is published whole and told in order, numbered by its start.
TEST_F(SupervisorTest, EveryChangeIsOneSnapshotToldInOrder) {
  start_ready(3002);
  ASSERT_TRUE(supervisor.restart());
  world.run_threads();
  std::vector<std::tuple<Phase, bool, std::uint64_t, std::uint16_t>> told;
  for (const auto& s : snapshots) told.emplace_back(s.phase, s.process_runs, s.start, s.port);
  EXPECT_EQ(told, (decltype(told){{Phase::Starting, false, 1, 3001},
                                  {Phase::Starting, true, 1, 3001},
                                  {Phase::Ready, true, 1, 3002},
                                  {Phase::Stopping, true, 2, 3002},
                                  {Phase::Stopping, false, 2, 3002},
                                  {Phase::Restarting, false, 2, 3002},
                                  {Phase::Restarting, true, 2, 3002},
                                  {Phase::Ready, true, 2, 3002}}));
  EXPECT_EQ(state.backend.get().phase, Phase::Ready);
}

TEST_F(SupervisorTest, TheFirstStartRecordsThePortAndReadiness) {
  start_ready(3004);
  EXPECT_EQ(state.backend.get().port, 3004);
  EXPECT_EQ(status(), State::Ready);
  EXPECT_TRUE(state.backend.get().process_runs);
  world.start_failure = "Failed to start server sidecar: boom";
  backend::Supervisor other(world, state, app::Logs().launcher);
  EXPECT_EQ(other.start_and_wait(3001, [](auto) { return true; }),
            std::unexpected(world.start_failure));
}

// The browser goes to "localhost" only while nothing else listens on
// [::1] at the port, where a browser may look for it first.
TEST_F(SupervisorTest, TheAddressToOpenIsOneOnlyTheBackendHolds) {
  EXPECT_EQ(supervisor.address_to_open(3001), "http://localhost:3001");  // no backend yet
  start_ready(3001);
  EXPECT_EQ(supervisor.address_to_open(3001), "http://localhost:3001");
  world.other_on_ipv6 = "pid 7, account nobody";
  const auto said = testing_support::capture_output(
      [&] { EXPECT_EQ(supervisor.address_to_open(3001), "http://127.0.0.1:3001"); });
  EXPECT_EQ(said.out,
            "[KIVO] Another program listens on [::1]:3001 (pid 7, account nobody), where a "
            "browser may look for localhost: opening http://127.0.0.1:3001 instead\n");
}

// A crashed backend comes back after 1, 2, 4 and 8 s, on its port; the
// fifth end in a row is the last: Stopped, given up.
TEST_F(SupervisorTest, ACrashedBackendIsStartedAgainUntilItEndsFiveTimesInARow) {
  start_ready();
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE(crash);
    latest().end(kExit1);
    EXPECT_EQ(status(), State::Restarting);
    world.run_threads();
    EXPECT_EQ(world.pauses.back(), std::chrono::milliseconds(1000 << (crash - 1)));
    EXPECT_EQ(status(), State::Ready);
    EXPECT_EQ(latest().port, 3001);
    EXPECT_EQ(world.processes.size(), static_cast<std::size_t>(crash + 1));
  }
  latest().end(kExit1);
  world.run_threads();
  EXPECT_EQ(world.processes.size(), 5u) << "started again after giving up";
  EXPECT_EQ(state.backend.get().status.state, State::Stopped);
  EXPECT_EQ(state.backend.get().status.message, "exit code 1");
  EXPECT_EQ(state.backend.get().phase, Phase::GivenUp);
  EXPECT_FALSE(state.backend.get().process_runs);
}

// What does not count as a crash, or ends the count.
TEST_F(SupervisorTest, OnlyEndsAfterReadinessNobodyAskedForAreCrashes) {
  struct Case {
    const char* name;
    os::Termination how;
    bool ready_first;
    State after;
  };
  for (const Case& c : {Case{"exit code 0", {.exit_code = 0}, true, State::Stopped},
                        Case{"signal", {.signal = 9}, true, State::Restarting},
                        Case{"before readiness", kExit1, false, State::Stopped}}) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    app::AppState state;
    backend::Supervisor supervisor(world, state, app::Logs().launcher);
    world.listens = c.ready_first;
    if (c.ready_first) {
      ASSERT_TRUE(supervisor.start_and_wait(3001, [](auto) { return true; }));
    } else {
      // The first start's wait is the caller's: here it is asked to end.
      ASSERT_TRUE(supervisor.start_and_wait(3001, [](auto) { return false; }));
    }
    world.processes.back()->end(c.how);
    EXPECT_EQ(state.backend.get().status.state, c.after);
  }
}

TEST_F(SupervisorTest, TheCountStartsOverAfterAMinuteOfRunning) {
  start_ready();
  for (int i = 0; i < 3; ++i) {
    latest().end(kExit1);
    world.run_threads();
  }
  // The pauses so far were 1, 2 and 4 s, so a fourth crash in a row would wait 8 s.
  EXPECT_EQ(world.pauses.back(), 4000ms);
  // Nothing but the fake waits moves the clock, so the time the backend has run is added by hand.
  world.clock += 61s;
  latest().end(kExit1);
  world.run_threads();
  EXPECT_EQ(world.pauses.back(), 1000ms) << "the count did not start over";
}

// The tray's restart: the old backend asked to end, the new one on its port
// unless another program took it meanwhile; one restart at a time.
TEST_F(SupervisorTest, RestartStopsTheOldBackendAndStartsOneOnAFreePort) {
  start_ready();
  ASSERT_TRUE(supervisor.restart());
  EXPECT_EQ(status(), State::Restarting);
  EXPECT_EQ(supervisor.restart(), std::unexpected("a restart is already running"));
  world.run_threads();
  EXPECT_TRUE(world.processes[0]->terminated);
  EXPECT_FALSE(world.processes[0]->killed);
  EXPECT_EQ(world.processes.size(), 2u);
  EXPECT_EQ(latest().port, 3001);
  EXPECT_EQ(status(), State::Ready);

  world.taken.insert(3001);
  ASSERT_TRUE(supervisor.restart());
  world.run_threads();
  EXPECT_EQ(latest().port, 3002);
  EXPECT_EQ(state.backend.get().port, 3002);
  EXPECT_TRUE(failures().empty());
}

TEST_F(SupervisorTest, ARestartThatFailsIsReportedAsAFailedStart) {
  start_ready();
  world.start_failure = "Failed to start server sidecar: gone";
  ASSERT_TRUE(supervisor.restart());
  world.run_threads();
  EXPECT_EQ(state.backend.get().status.state, State::Failed);
  EXPECT_EQ(state.backend.get().status.message, world.start_failure);
  EXPECT_EQ(failures(), std::vector<std::string>{world.start_failure});
  EXPECT_TRUE(supervisor.restart()) << "the failed restart kept the supervisor busy";
}

// A backend slower than the readiness wait is reported failed, then found
// ready by the watch that follows; so is a restart's.
TEST_F(SupervisorTest, ABackendReadyAfterItsWaitIsReadyThen) {
  world.listens = false;
  world.answers_after_probes = 2;
  const auto started = supervisor.start_and_wait(3003, [](auto) { return true; });
  EXPECT_EQ(
      started,
      std::unexpected(std::string("Backend server failed to start after 30 seconds on port 3003")));
  EXPECT_NE(status(), State::Ready);
  world.pauses.clear();
  world.run_threads();
  EXPECT_EQ(world.probed_ports, (std::vector<std::uint16_t>{3003, 3003, 3003}));
  EXPECT_EQ(world.pauses, (std::vector<std::chrono::milliseconds>(3, 2s)));
  EXPECT_EQ(status(), State::Ready);
  EXPECT_EQ(state.backend.get().port, 3003);
  EXPECT_EQ(late_ready(), std::vector<std::uint16_t>{3003});

  world.answers_after_probes = 0;
  world.pauses_without_listener = 0;
  ASSERT_TRUE(supervisor.restart());
  world.run_threads();
  EXPECT_EQ(failures().size(), 1u) << "the restart's failed wait is reported";
  EXPECT_EQ(status(), State::Ready);
  EXPECT_EQ(late_ready(), (std::vector<std::uint16_t>{3003, 3003}));
}

// The watch ends, the status left as it was, when the backend ends, when
// the launcher is asked to exit, or after five minutes of probes.
TEST(Supervisor, TheWatchAfterAFailedWaitEndsWithTheBackendTheExitOrTheTime) {
  enum class Event { BackendEnds, ExitRequest, Nothing };
  struct Case {
    const char* name;
    Event at_second_probe;
    std::size_t probes;
  };
  for (const Case& c :
       {Case{"backend ends", Event::BackendEnds, 2}, Case{"exit request", Event::ExitRequest, 2},
        Case{"never answers", Event::Nothing, 150}}) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    app::AppState state;
    backend::Supervisor supervisor(world, state, app::Logs().launcher);
    world.listens = false;
    ASSERT_FALSE(supervisor.start_and_wait(3001, [](auto) { return true; }));
    world.on_probe = [&] {
      if (world.probed_ports.size() != 2) return;
      if (c.at_second_probe == Event::BackendEnds) world.processes.back()->end(kExit1);
      if (c.at_second_probe == Event::ExitRequest) supervisor.request_exit(5s, nullptr);
    };
    world.answers_after_probes = c.at_second_probe == Event::Nothing ? -1 : 1;
    const auto watch_began = world.clock;
    world.run_threads();
    EXPECT_EQ(world.probed_ports.size(), c.probes);
    EXPECT_EQ(state.backend.get().status.state, State::Failed);
    EXPECT_NE(state.backend.get().phase, Phase::Ready);
    if (c.at_second_probe == Event::Nothing) {
      EXPECT_EQ(world.clock - watch_began, backend::Supervisor::kWatchFor);
    }
  }
}

// A backend is spawned and its followers told without the supervisor's
// lock: an exit request or a restart from them goes through, and a backend
// that ends before its launch is done is told as ended.
TEST_F(SupervisorTest, SpawningAndTellingLeaveTheSupervisorFree) {
  bool stopped = false;
  world.on_start = [&](FakeProcess&) { supervisor.request_exit(5s, [&] { stopped = true; }); };
  const auto started = supervisor.start_and_wait(3001, [](auto) { return true; });
  EXPECT_EQ(started.value_or(3001), std::nullopt) << "not told of the exit";
  world.run_threads();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(latest().terminated && latest().gone) << "the exit did not stop it";
  EXPECT_EQ(state.backend.get().phase, Phase::Exiting);

  FakeWorld other_world;
  app::AppState other_state;
  backend::Supervisor other(other_world, other_state, app::Logs().launcher);
  other_world.on_start = [](FakeProcess& process) { process.end(kExit1); };
  int restarts = 0;
  other_state.on_backend_change = [&](const app::BackendSnapshot& snapshot) {
    if (snapshot.phase == Phase::Stopped && other.restart()) ++restarts;
  };
  EXPECT_TRUE(other.start_and_wait(3001, [](auto) { return true; }));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(other_state.backend.get().phase, Phase::Stopping);
  EXPECT_FALSE(other_state.backend.get().process_runs);
}

// An exit request wherever the backend's life stands: the first stops
// gracefully and starts nothing more; a second kills at once.
TEST(Supervisor, ExitRequestsStopTheBackendWhereverItsLifeStands) {
  enum class Stage { Ready, RestartBegun, CrashPause };
  struct Case {
    const char* name;
    Stage stage;
    bool backend_to_stop;
  };
  // A restart handed to its thread with the old backend not yet stopped:
  // it is still the supervisor's to stop, and to kill.
  for (const Case& c :
       {Case{"ready", Stage::Ready, true}, Case{"restart begun", Stage::RestartBegun, true},
        Case{"crash restart's pause", Stage::CrashPause, false}}) {
    for (int requests : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", requests: " + std::to_string(requests));
      FakeWorld world;
      app::AppState state;
      backend::Supervisor supervisor(world, state, app::Logs().launcher);
      ASSERT_TRUE(supervisor.start_and_wait(3001, [](auto) { return true; }));
      FakeProcess& first = *world.processes.back();
      first.ends_when_asked = false;  // takes its time, as a slow backend does
      if (c.stage == Stage::RestartBegun) {
        ASSERT_TRUE(supervisor.restart());
      }
      if (c.stage == Stage::CrashPause) first.end(kExit1);

      bool stopped = false;
      supervisor.request_exit(5s, [&] { stopped = true; });
      if (requests == 2) {
        supervisor.request_exit(5s, nullptr);
        EXPECT_EQ(first.killed, c.backend_to_stop) << "the second request did not kill";
      }
      world.run_threads();
      EXPECT_TRUE(stopped);
      EXPECT_EQ(world.processes.size(), 1u) << "a backend was started while exiting";
      if (c.backend_to_stop) {
        EXPECT_TRUE(first.terminated && first.gone);
      }
      EXPECT_EQ(supervisor.restart(), std::unexpected("the launcher is exiting"));
    }
  }
}

}  // namespace
