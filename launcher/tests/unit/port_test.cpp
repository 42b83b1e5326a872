#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
}

// The connections of a backend that has ended linger in TIME_WAIT on its
// port; the backend's successor binds it all the same, and so the port is
// free.
TEST(IsPortAvailable, ClosedConnectionsLeftInTimeWaitDoNotTakeThePort) {
  std::uint16_t port = 0;
  {
    // A listener as Node makes one: with SO_REUSEADDR, which its accepted
    // connections inherit.
    const os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in any_port{
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any_port), sizeof any_port), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    port = port_of(listener);
    const os::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The server's side closes first, as a backend that ends does: its end
    // of the connection, on `port`, goes into TIME_WAIT.
    os::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    accepted.reset();
    char byte;
    ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  }
  EXPECT_TRUE(backend::is_port_available(port));
}

// Another program's listener on any address a browser's "localhost" or our
// backend's bind could meet makes the port taken.
TEST(IsPortAvailable, ListenersOnBothWildcardsAndTheIpv6LoopbackTakeThePort) {
  struct Holder {
    const char* name;
    int family;
    bool v6_only;
    bool loopback;
  };
  for (const Holder& holder :
       {Holder{"0.0.0.0", AF_INET, false, false}, Holder{"[::]", AF_INET6, true, false},
        Holder{"[::] dual-stack", AF_INET6, false, false}, Holder{"[::1]", AF_INET6, true, true}}) {
    const os::UniqueFd fd(::socket(holder.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd && holder.family == AF_INET6) GTEST_SKIP() << "no IPv6 here";
    ASSERT_TRUE(fd) << holder.name;
    const int only = holder.v6_only;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_storage address{};
    if (holder.family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(address) = {.sin_family = AF_INET,
                                                 .sin_addr = {htonl(INADDR_ANY)}};
    } else {
      reinterpret_cast<sockaddr_in6&>(address) = {
          .sin6_family = AF_INET6, .sin6_addr = holder.loopback ? in6addr_loopback : in6addr_any};
    }
    const int bound_here = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound_here != 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(bound_here, 0) << holder.name;
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    const std::uint16_t port =
        ntohs(holder.family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    EXPECT_FALSE(backend::is_port_available(port)) << holder.name;
  }
}

// What each bind gave decides; an address the system lacks (no IPv6) holds
// nothing. Windows answers a loopback bind with success while a wildcard is
// held, which the rows with a free loopback stand for.
TEST(PortIsFree, EveryAddressThatCanClashMustBeFree) {
  const std::optional<bool> free = true, held = false, absent = std::nullopt;
  struct Row {
    std::optional<bool> loopback, any_ipv4, any_ipv6, loopback_ipv6;
    bool expected;
  };
  const Row rows[] = {
      {free, free, free, free, true},    {free, free, absent, absent, true},
      {held, free, free, free, false},   {free, held, free, free, false},
      {free, free, held, free, false},   {free, held, absent, absent, false},
      {absent, free, free, free, false}, {held, held, held, held, false},
      {free, free, free, held, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backend::port_is_free(row.loopback, row.any_ipv4, row.any_ipv6, row.loopback_ipv6),
              row.expected)
        << row.loopback.value_or(2) << row.any_ipv4.value_or(2) << row.any_ipv6.value_or(2)
        << row.loopback_ipv6.value_or(2);
  }
}

// These hold the launcher's own ports; CTest runs them alone (see CMake).
TEST(FindAvailablePort, TakesTheFirstFreePortOfTheRange) {
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3001}) << "nothing held";
  const os::UniqueFd held = hold_port(3001);
  ASSERT_TRUE(held) << "3001 is used by something else on this machine";
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3002}) << "3001 held";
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
