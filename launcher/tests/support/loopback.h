// Listeners that tests hold on loopback ports, as other programs would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "os/unique_fd.h"

namespace testing_support {

// A listening socket on `address`:`port` (port 0: any free one); an empty
// descriptor when the port cannot be had.
inline os::UniqueFd hold_port(std::uint16_t port, in_addr_t address = INADDR_LOOPBACK) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

inline std::uint16_t port_of(const os::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The backend of a test before may take a moment to die with its launcher:
// waits, up to a deadline, until every port of the launcher's range is free.
inline void wait_for_free_launcher_ports() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::uint16_t port = 3001; port <= 3010; ++port) {
    while (!hold_port(port) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
  }
}

}  // namespace testing_support
