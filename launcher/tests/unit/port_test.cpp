#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "backend/port.h"
#include "os/unique_fd.h"

namespace {

// A listener on 127.0.0.1, as another program would hold a port.
os::UniqueFd listen_on(std::uint16_t port, in_addr_t address = INADDR_LOOPBACK) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return {};
  }
  return fd;
}

std::uint16_t port_of(const os::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(IsPortAvailable, HeldPortsAreNotAndTheProbeHoldsNothing) {
  std::uint16_t port = 0;
  {
    const os::UniqueFd held = listen_on(0);
    ASSERT_TRUE(held);
    port = port_of(held);
    EXPECT_FALSE(backend::is_port_available(port)) << "held on 127.0.0.1";
  }
  EXPECT_TRUE(backend::is_port_available(port));
  // Had the probe left its socket open, this bind would fail.
  EXPECT_TRUE(listen_on(port)) << "the probe kept the port";

  const os::UniqueFd on_all_interfaces = listen_on(0, INADDR_ANY);
  ASSERT_TRUE(on_all_interfaces);
  EXPECT_FALSE(backend::is_port_available(port_of(on_all_interfaces)));
}

// These hold the launcher's own ports; CTest runs them alone (see CMake).
TEST(FindAvailablePort, TakesTheFirstFreePortOfTheRange) {
  std::vector<os::UniqueFd> held;
  held.push_back(listen_on(3001));
  held.push_back(listen_on(3002));
  ASSERT_TRUE(held[0] && held[1]) << "3001 or 3002 is used by something else on this machine";
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3003});
}

TEST(FindAvailablePort, FailsWhenAllTenAreTaken) {
  std::vector<os::UniqueFd> held;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    held.push_back(listen_on(port));
    ASSERT_TRUE(held.back()) << port << " is used by something else on this machine";
  }
  const auto found = backend::find_available_port();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "No available ports found (3001-3010)");
}

}  // namespace
