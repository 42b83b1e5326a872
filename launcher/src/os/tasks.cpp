/*
 * Runs queued closures on detached threads that are started on demand. Spawning queues a task
 * under the lock, then wakes a waiting worker or starts another one. Workers hold their own
 * reference to the shared state, so it outlives the runner while a task still runs.
 */
#include "os/tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace os {

struct TaskRunner::Shared {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;  // a task has ended
  std::deque<std::function<void()>> queue;
  std::size_t idle_workers = 0;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void worker_loop(const std::shared_ptr<TaskRunner::Shared>& shared) {
  std::unique_lock guard(shared->lock);
  for (;;) {
    // Stopping is looked at only once the queue is empty, so tasks queued before the destructor
    // still run.
    while (shared->queue.empty()) {
      if (shared->stopping) return;
      ++shared->idle_workers;
      shared->wake.wait(guard);
      --shared->idle_workers;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    // Counted under the same lock as the removal, so wait_idle cannot see an empty queue and miss
    // this task.
    ++shared->running;
    guard.unlock();
    task();
    task = nullptr;  // whatever it captured goes before the lock is taken
    guard.lock();
    --shared->running;
    shared->idle.notify_all();
  }
}

}  // namespace

TaskRunner::TaskRunner() : shared_(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
  const std::lock_guard guard(shared_->lock);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void TaskRunner::spawn_detached(std::function<void()> task) {
  bool start_worker = false;
  {
    const std::lock_guard guard(shared_->lock);
    shared_->queue.push_back(std::move(task));
    // A notified worker stays counted until it wakes, hence the comparison with the whole queue:
    // one idle worker and two queued tasks give 1 >= 2, so a thread is started.
    if (shared_->idle_workers >= shared_->queue.size()) {
      shared_->wake.notify_one();
    } else {
      start_worker = true;
    }
  }
  if (start_worker) std::thread([shared = shared_] { worker_loop(shared); }).detach();
}

bool TaskRunner::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock guard(shared_->lock);
  return shared_->idle.wait_for(guard, timeout,
                                [&] { return shared_->queue.empty() && shared_->running == 0; });
}

}  // namespace os
