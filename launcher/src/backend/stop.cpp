#include "backend/stop.h"

#include "os/log.h"

namespace backend {

void stop_backend(os::Child& backend, std::chrono::milliseconds grace) {
  if (auto asked = backend.terminate(); !asked) {
    // It cannot be asked, so it cannot be waited for either.
    os::log_err("[KIVO] Failed to ask the server sidecar to stop: " + asked.error());
  } else if (backend.wait_for_end(grace)) {
    return;
  }
  if (auto killed = backend.kill(); !killed) {
    os::log_err("[KIVO] Failed to kill the server sidecar: " + killed.error());
    return;
  }
  backend.wait_for_end(os::kStopGrace);
}

}  // namespace backend
