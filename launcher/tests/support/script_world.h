// The supervisor's real world with a shell script for the backend: a real
// child process in its own group, ready as soon as it has started.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "backend/process_world.h"
#include "shell/shell.h"

namespace testing_support {

class ScriptWorld final : public backend::ProcessWorld {
 public:
  ScriptWorld(shell::Shell& shell, std::string script)
      : ProcessWorld(shell), script_(std::move(script)) {}

  std::expected<std::unique_ptr<backend::Running>, std::string> start(
      std::uint16_t, std::function<void(const os::Termination&)>) override {
    auto spawned = os::spawn({.program = "/bin/sh", .args = {"-c", script_, argument}});
    if (!spawned) return std::unexpected(spawned.error());
    events = std::move(spawned->events);
    return std::make_unique<backend::ChildRunning>(std::move(spawned->child));
  }
  std::expected<backend::WaitEnd, std::string> wait_for_backend(std::uint16_t,
                                                                const backend::ReadinessPause&,
                                                                backend::Running&) override {
    return backend::WaitEnd::Ready;
  }

  // The script's $0.
  std::string argument = "sh";
  // The last start's events, for the test to read: nothing relays them, so
  // the supervisor hears of no end.
  std::optional<os::EventReceiver> events;

 private:
  std::string script_;
};

}  // namespace testing_support
