// The supervisor's world in the launcher: the Node backend as a real child
// process with its output relayed, the loopback ports, the steady clock, and
// threads that keep the launcher alive.
#pragma once

#include <memory>
#include <optional>

#include "backend/supervisor.h"

namespace shell {
class Shell;
}

namespace backend {

// A started child process as the supervisor handles it.
class ChildRunning final : public Running {
 public:
  explicit ChildRunning(os::Child child) : child_(std::move(child)) {}
  std::expected<void, std::string> terminate() override { return child_.terminate(); }
  std::expected<void, std::string> kill() override { return child_.kill(); }
  bool wait_for_end(std::chrono::milliseconds timeout) override {
    return child_.wait_for_end(timeout);
  }
  bool contains(std::uint32_t pid) override { return child_.contains(pid); }

 private:
  os::Child child_;
};

class ProcessWorld : public World {
 public:
  // `lock` is the launcher's hold on the user's data, which every backend
  // started holds too; null when there is none.
  explicit ProcessWorld(shell::Shell& shell, const os::InstanceLock* lock = nullptr)
      : shell_(shell), lock_(lock) {}
  ~ProcessWorld() override = default;

  std::expected<std::unique_ptr<Running>, std::string> start(
      std::uint16_t port, std::function<void(const os::Termination&)> ended) override;
  bool port_is_available(std::uint16_t port) override;
  bool port_answers(std::uint16_t port, Running& backend) override;
  std::expected<std::uint16_t, std::string> find_available_port() override;
  std::expected<WaitEnd, std::string> wait_for_backend(std::uint16_t port,
                                                       const ReadinessPause& pause,
                                                       Running& backend) override;
  std::optional<std::string> other_ipv6_listener(std::uint16_t port, Running& backend) override;
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& done) override {
    return wake.wait_until(lock, deadline, done);
  }
  void run_detached(std::function<void()> work) override;

 protected:
  shell::Shell& shell_;
  const os::InstanceLock* lock_;
};

// The backend's owner for the launcher's whole run, found through the
// shell's managed state: made empty with the application, and given its
// world once the shell exists, before any start.
class Lifecycle {
 public:
  // The launcher's hold on the user's data, for the backends it starts to
  // hold as well: given before bind().
  void share_lock(const os::InstanceLock* lock) { lock_ = lock; }
  void bind(shell::Shell& shell);
  // The same in another world (a test's).
  void bind(std::unique_ptr<World> world, app::AppState& state, os::Log log);
  // Null before bind().
  Supervisor* supervisor() { return supervisor_ ? &*supervisor_ : nullptr; }

 private:
  const os::InstanceLock* lock_ = nullptr;
  std::unique_ptr<World> world_;
  std::optional<Supervisor> supervisor_;
};

}  // namespace backend
