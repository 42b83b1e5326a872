#include "composition/single_instance.h"

#include <string>
#include <thread>

#include "app/layout.h"
#include "app/manifest.h"
#include "app/state.h"
#include "os/private_dirs.h"
#include "os/log.h"
#include "os/process.h"
#include "os/text.h"
#include "presentation/presentation.h"
#include "shell/instance.h"
#include "shell/paths.h"
#include "shell/shell.h"

namespace composition {
namespace {

using Clock = std::chrono::steady_clock;

// Between two looks at a lock that is held but not (yet) answered for.
constexpr std::chrono::milliseconds kRetryPause{100};
// A holder that has died leaves the lock to its backend's guard, which
// stops that backend as the launcher would have: its whole stop is waited
// for, since a new backend must not start on the data before the old one
// has finished with it.
constexpr auto kGuardStopLimit = os::kStopGrace + std::chrono::seconds(3);

std::string product() { return std::string(app::app_manifest.product_name); }

}  // namespace

InstanceClaim claim_instance(const shell::PathResolver& paths, std::chrono::milliseconds patience,
                             std::uint32_t predecessor, const os::Log& log) {
  const auto data_dir = paths.app_data_dir();
  if (!data_dir) return {};  // the start reports it, with the directory's reason
  if (!os::make_private_dirs(*data_dir)) return {};  // the same
  const auto lock_file = app::instance_lock_path(*data_dir);

  const auto start = Clock::now();
  std::optional<std::uint32_t> holder;
  std::string why_no_answer = "it has not offered to answer";
  for (;;) {
    auto lock = os::try_lock_instance(lock_file);
    if (!lock) {
      log.err("Cannot tell whether " + product() + " is already running: " + lock.error());
      return {};
    }
    if (*lock) return {std::move(**lock), std::nullopt};

    holder = os::lock_holder(lock_file);
    if (predecessor != 0 && (!holder || *holder == predecessor) &&
        Clock::now() < start + kSuccessionPatience) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (predecessor != 0 && holder && *holder == predecessor) {
      log.err("The version of " + product() + " before this one (pid " +
              std::to_string(predecessor) + ") did not end within " +
              std::to_string(kSuccessionPatience.count()) + " s; not starting a second server");
      return {std::nullopt, 1};
    }
    const bool holder_gone = holder && !os::process_alive(*holder);
    const auto deadline = start + (holder_gone ? patience + kGuardStopLimit : patience);
    const auto now = Clock::now();
    if (holder && !holder_gone && now < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      const auto answer = shell::ask_to_open(app::kIdentifier, *holder, left);
      if (answer) {
        log.out(product() + " is already running" +
                (*answer != 0 ? " (port " + std::to_string(*answer) + ")" : std::string()) +
                "; asked it to open");
        return {std::nullopt, 0};
      }
      why_no_answer = answer.error();
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  const std::string who = holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
  log.err(product() + " is already running" + who + " but did not answer within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) +
          " s: " + why_no_answer + "; not starting a second server");
  return {std::nullopt, 1};
}

shell::OpenHandler open_request_handler() {
  return {.answer = [](shell::Shell& shell) -> std::uint32_t {
            const app::BackendSnapshot backend = shell.state<app::AppState>().backend.get();
            if (backend.status.state != app::BackendStatus::State::Ready) return 0;
            return backend.port;
          },
          .open = &presentation::open_for_user};
}

}  // namespace composition
