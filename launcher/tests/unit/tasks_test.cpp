#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "os/tasks.h"

namespace {

using namespace std::chrono_literals;

// Holds every task that enters until it is opened, and counts them.
class Gate {
 public:
  void enter() {
    std::unique_lock guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }

  bool wait_entered(int count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return entered_ >= count; });
  }

  void open() {
    const std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(TaskRunner, TasksThatBlockNeverKeepAnotherFromRunning) {
  const struct {
    const char* what;
    bool idle_worker;  // a worker has finished a task and waits for the next
    int blocking;
  } cases[] = {
      {"one blocking task", false, 1},
      {"one blocking task, on a worker that ran another before", true, 1},
      {"three blocking tasks", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::TaskRunner runner;
    if (c.idle_worker) {
      runner.spawn_detached([] {});
      ASSERT_TRUE(runner.wait_idle(10s));
    }
    // Shared with the tasks, which may outlive this iteration if it fails,
    // and opened on every way out of it, so that no task stays blocked.
    const auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->open(); });
    for (int i = 0; i < c.blocking; ++i) runner.spawn_detached([gate] { gate->enter(); });
    ASSERT_TRUE(gate->wait_entered(c.blocking, 10s)) << "the blocking tasks never all started";

    const auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    runner.spawn_detached([ran] { ran->set_value(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "starved by the blocking tasks";

    gate->open();
    EXPECT_TRUE(runner.wait_idle(10s));
  }
}

}  // namespace
