#include <gtest/gtest.h>

#include "setup/tray.h"

namespace {

using State = app::BackendStatus::State;

// While the backend starts or runs, the tooltip is exactly the one users
// know; otherwise it says what has become of the backend.
TEST(TrayTooltip, FollowsTheBackendsState) {
  const std::tuple<app::BackendStatus, std::uint16_t, const char*> cases[] = {
      {{State::Starting, {}}, 3001, "Wendra Server\nPort: 3001\n\nClick to open"},
      {{State::Ready, {}}, 3007, "Wendra Server\nPort: 3007\n\nClick to open"},
      {{State::Stopped, "exit code 1"},
       3001,
       "Wendra Server\nStopped (exit code 1)\n\nClick to show logs"},
      {{State::Stopped, "signal 9"},
       3001,
       "Wendra Server\nStopped (signal 9)\n\nClick to show logs"},
      {{State::Restarting, {}}, 3001, "Wendra Server\nRestarting...\n\nClick to show logs"},
      {{State::Failed, std::string(300, 'x')},
       3001,
       "Wendra Server\nFailed to start\n\nClick to show logs"},
  };
  for (const auto& [status, port, expected] : cases) {
    EXPECT_EQ(setup::tray_tooltip(status, port), expected);
  }
}

}  // namespace
