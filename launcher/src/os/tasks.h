// The detached-task runner: work that must not block the main thread (the
// output relay, a page's `execute`) runs on its worker threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace os {

class TaskRunner {
 public:
  TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Does not wait: idle workers end, busy ones end after their task. A
  // task may run for the rest of the process's life (the relay does), so
  // waiting here could mean waiting forever.
  ~TaskRunner();

  // Runs `task` on a worker. A new worker is started whenever none is idle,
  // so one long task never starves the others.
  void spawn_detached(std::function<void()> task);

  // Waits until no task is queued or running, or `timeout` has passed;
  // true when idle. For the end of the process: what a task was writing
  // gets out whole.
  bool wait_idle(std::chrono::milliseconds timeout);

  struct Shared;  // the queue, shared with the workers

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace os
