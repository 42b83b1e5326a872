// Listeners that tests hold on loopback ports, as other programs would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "os/unique_fd.h"

namespace testing_support {

// A listening socket on `address`:`port` (port 0: any free one), held as a
// server program holds it: with SO_REUSEADDR, so that a connection an
// earlier test left in TIME_WAIT does not stand in its way, as it does not
// for Node or the launcher's own probe. An empty descriptor when something
// listens there already; a test that holds a port asserts that it did.
inline os::UniqueFd hold_port(std::uint16_t port, in_addr_t address = INADDR_LOOPBACK) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return {};
  }
  return fd;
}

// The same on [::1] (IPv6 only), where a browser may look for
// "localhost" first.
inline os::UniqueFd hold_ipv6_port(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return {};
  }
  return fd;
}

// Whether something accepts a connection on 127.0.0.1:`port` now.
inline bool answers_on(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

inline std::uint16_t port_of(const os::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The backend of a test before may take a moment to die with its launcher:
// waits, up to a deadline, until nothing listens on any port of the
// launcher's range. Connections in TIME_WAIT are no obstacle (see
// hold_port). Fails with the ports still taken at the deadline.
[[nodiscard]] inline testing::AssertionResult wait_for_free_launcher_ports() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string taken;
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    while (!hold_port(port)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        taken += " " + std::to_string(port);
        break;
      }
      ::usleep(20000);
    }
  }
  if (taken.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "something still listens on the launcher's ports:" << taken;
}

}  // namespace testing_support
