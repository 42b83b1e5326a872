#include <winsock2.h>
#include <gtest/gtest.h>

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
  EXPECT_FALSE(os::can_listen_on_loopback(port));
  EXPECT_FALSE(backend::is_port_available(port));
  EXPECT_TRUE(os::connect_to_loopback(port).has_value());
}

TEST(Loopback, TheProbeHoldsNothingAndAClosedPortRefuses) {
  Listener listener;
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(os::can_listen_on_loopback(port));
  EXPECT_TRUE(os::connect_to_loopback(port).has_value());

  listener.close();
  EXPECT_TRUE(os::can_listen_on_loopback(port));
  EXPECT_TRUE(os::can_listen_on_loopback(port)) << "the first probe kept the port";
  const auto refused = os::connect_to_loopback(port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with(" (os error 10061)")) << refused.error();
}

}  // namespace
