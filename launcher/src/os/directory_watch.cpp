/*
 * Turns a burst of change notices into at most one call: each noticed() moves the deadline, wait()
 * gives the time left, and look() compares sorted stamps once it has passed.
 */
#include "os/directory_watch.h"

#include <algorithm>

namespace os::detail {

// before_ is filled through stamps_, so it must stay declared after it.
Settling::Settling(std::chrono::milliseconds quiet,
                   std::function<std::vector<std::string>()> stamps, std::function<void()> changed)
    : quiet_(quiet),
      stamps_(std::move(stamps)),
      changed_(std::move(changed)),
      before_(sorted_stamps()) {}

std::vector<std::string> Settling::sorted_stamps() const {
  std::vector<std::string> stamps = stamps_();
  std::ranges::sort(stamps);
  return stamps;
}

void Settling::noticed() { settles_ = Clock::now() + quiet_; }

std::optional<std::chrono::milliseconds> Settling::wait() const {
  if (!settles_) return std::nullopt;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*settles_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void Settling::look() {
  if (!settles_ || Clock::now() < *settles_) return;
  settles_.reset();
  std::vector<std::string> now = sorted_stamps();
  if (now == before_) return;
  before_ = std::move(now);
  changed_();
}

}  // namespace os::detail
