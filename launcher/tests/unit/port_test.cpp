#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "backend/port.h"
#include "support/loopback.h"

namespace {

using testing_support::hold_port;
using testing_support::port_of;

TEST(IsPortAvailable, HeldPortsAreNotAndTheProbeHoldsNothing) {
  std::uint16_t port = 0;
  {
    const os::UniqueFd held = hold_port(0);
    ASSERT_TRUE(held);
    port = port_of(held);
    EXPECT_FALSE(backend::is_port_available(port)) << "held on 127.0.0.1";
  }
  EXPECT_TRUE(backend::is_port_available(port));
  // Had the probe left its socket open, this bind would fail.
  EXPECT_TRUE(hold_port(port)) << "the probe kept the port";

  const os::UniqueFd on_all_interfaces = hold_port(0, INADDR_ANY);
  ASSERT_TRUE(on_all_interfaces);
  EXPECT_FALSE(backend::is_port_available(port_of(on_all_interfaces)));
}

// These hold the launcher's own ports; CTest runs them alone (see CMake).
TEST(FindAvailablePort, TakesTheFirstFreePortOfTheRange) {
  std::vector<os::UniqueFd> held;
  held.push_back(hold_port(3001));
  held.push_back(hold_port(3002));
  ASSERT_TRUE(held[0] && held[1]) << "3001 or 3002 is used by something else on this machine";
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3003});
}

TEST(FindAvailablePort, FailsWhenAllTenAreTaken) {
  std::vector<os::UniqueFd> held;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    held.push_back(hold_port(port));
    ASSERT_TRUE(held.back()) << port << " is used by something else on this machine";
  }
  const auto found = backend::find_available_port();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "No available ports found (3001-3010)");
}

}  // namespace
