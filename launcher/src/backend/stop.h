// Stopping the backend: it is asked to end and given time to finish what it
// is writing into the user's data before anything is killed.
#pragma once

#include <chrono>

#include "os/process.h"

namespace backend {

// Asks the backend and what it started to end, waits until it has ended or
// `grace` has passed, then kills what is left of its group. Returns
// once the backend has ended, or a further grace period after a kill that
// did not end it. It blocks: never call it on the main thread. A kill of
// `backend` from another thread meanwhile cuts the wait short.
void stop_backend(os::Child& backend, std::chrono::milliseconds grace = os::kStopGrace);

}  // namespace backend
