#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/port.h"
#include "os/net.h"

namespace {

// A listener of the test's own on 127.0.0.1, on any free port.
class Listener {
 public:
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket_, 4) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ::ntohs(address.sin_port);
    }
  }
  ~Listener() { close(); }
  void close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// Wine's sockets are the host's: a port a Linux program listens on is as
// taken for the launcher as one another Windows program holds.
TEST(Loopback, APortHeldOnTheLinuxSideIsTaken) {
  const char* held = std::getenv("WENDRA_HOST_HELD_PORT");
  if (held == nullptr) GTEST_SKIP() << "WENDRA_HOST_HELD_PORT is not set: ./dev.sh test sets it";
  const auto port = static_cast<std::uint16_t>(std::stoi(held));
  EXPECT_EQ(os::can_listen_on(os::ListenAddress::Loopback, port), false);
  EXPECT_FALSE(backend::is_port_available(port));
  EXPECT_TRUE(os::connect_to_loopback(port).has_value());
}

TEST(Loopback, TheProbeHoldsNothingAndAClosedPortRefuses) {
  Listener listener;
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(os::can_listen_on(os::ListenAddress::Loopback, port), false);
  EXPECT_TRUE(os::connect_to_loopback(port).has_value());

  listener.close();
  EXPECT_EQ(os::can_listen_on(os::ListenAddress::Loopback, port), true);
  EXPECT_EQ(os::can_listen_on(os::ListenAddress::Loopback, port), true)
      << "the first probe kept the port";
  // Windows would send a refused SYN twice more, for about 2 s, unless told
  // not to: the readiness wait's 30 attempts would take 75 s.
  const auto started = std::chrono::steady_clock::now();
  const auto refused = os::connect_to_loopback(port);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with(" (os error 10061)")) << refused.error();
}

// Windows lets 127.0.0.1 be bound while another program listens on 0.0.0.0
// or [::] at the port, and a wildcard while one listens on [::1] only; the
// probe must see those listeners all the same.
TEST(Loopback, ListenersOnBothWildcardsAndTheIpv6LoopbackTakeThePort) {
  struct Holder {
    const char* name;
    int family;
    DWORD v6_only;
    bool loopback = false;
  };
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  for (const Holder& holder :
       {Holder{"0.0.0.0", AF_INET, 0}, Holder{"[::]", AF_INET6, 1},
        Holder{"[::] dual-stack", AF_INET6, 0}, Holder{"[::1]", AF_INET6, 1, true}}) {
    const SOCKET socket = ::socket(holder.family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(socket, INVALID_SOCKET) << holder.name;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&holder.v6_only),
                 sizeof holder.v6_only);
    sockaddr_storage address{};
    address.ss_family = static_cast<ADDRESS_FAMILY>(holder.family);
    if (holder.loopback) reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
    int size = holder.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::uint16_t port = 0;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(socket, 4) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ::ntohs(holder.family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    EXPECT_NE(port, 0) << holder.name;
    if (port != 0) {
      EXPECT_FALSE(backend::is_port_available(port)) << holder.name;
    }
    ::closesocket(socket);
  }
}

// The launcher's own ports: the range starts at 3001, and a held port is
// passed over.
TEST(FindAvailablePort, TakesTheFirstFreePortOfTheRange) {
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3001}) << "nothing held";
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET held = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(3001);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "3001 is used by something else on this machine";
  ASSERT_EQ(::listen(held, 4), 0);
  EXPECT_EQ(backend::find_available_port(), std::uint16_t{3002}) << "3001 held";
  ::closesocket(held);
}

}  // namespace
