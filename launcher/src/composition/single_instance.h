// One launcher per user data directory. Two backends on one data directory
// lose or corrupt what a real backend stores there, so a start that finds a
// launcher already working on it hands over to that one (which opens the
// backend for the user) and ends, instead of starting a second server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "os/instance_lock.h"
#include "os/log.h"
#include "shell/instance.h"

namespace shell {
class PathResolver;
class Shell;
}  // namespace shell

namespace composition {

// How long the running launcher has to answer.
inline constexpr std::chrono::seconds kHandoverPatience{5};

struct InstanceClaim {
  // Held for the rest of the process's life. None when the lock could not
  // be made at all (said on standard error): the start goes on, and a data
  // directory that cannot be used fails the start later, with its reason.
  std::optional<os::InstanceLock> lock;
  // Set when another launcher has the data directory: this start has said
  // what it did and ends with this status, 0 once it handed over.
  std::optional<int> exit_status;
};

// Takes the data directory's lock, or hands over to its holder: asks it to
// open, and says "[KIVO] Wendra Server is already running (port N); asked it
// to open" on standard output. A holder that does not answer within
// `patience` is named on standard error and the status is 1; no backend is
// ever started while another launcher holds the lock.
//
// A successor after an upgrade waits instead while `predecessor` holds the
// lock, for kSuccessionPatience at most: that launcher is stopping its
// backend and ending. Should another launcher hold it then, the successor
// hands over to that one as any second start does.
InstanceClaim claim_instance(const shell::PathResolver& paths, std::chrono::milliseconds patience,
                             std::uint32_t predecessor, const os::Log& log);

// How long a successor waits for the launcher it replaces: that one's
// backend has its graceful stop, then its last lines are written.
inline constexpr std::chrono::seconds kSuccessionPatience{30};

// The running launcher's part: answers with the backend's port while it is
// ready, 0 otherwise; then opens the backend for the user as a tray click
// does (or once it is ready, or shows the log when it has stopped).
shell::OpenHandler open_request_handler();

}  // namespace composition
