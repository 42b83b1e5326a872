#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <mstcpip.h>

#include <mutex>

#include "os/net.h"
#include "os/text.h"

namespace os {
namespace {

class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (*this) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

// Winsock must be started once per process before the first socket; it is
// never stopped, since sockets may be used until the very end.
void start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Not inheritable: no child of ours may keep a probe's port open.
UniqueSocket tcp_socket(int family = AF_INET) {
  start_winsock();
  return UniqueSocket(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Neither SO_REUSEADDR (on Windows it lets a bind take a port that another
// program listens on) nor SO_EXCLUSIVEADDRUSE: the probe binds with the
// system's default sharing rules, as the backend's own listener will.
std::optional<bool> can_listen_on(ListenAddress where, std::uint16_t port) {
  sockaddr_storage storage{};
  int size = 0;
  if (is_ipv6(where)) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = ::htons(port);
    address.sin6_addr = where == ListenAddress::AnyIpv6 ? in6addr_any : in6addr_loopback;
    size = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address = loopback(port);
    if (where == ListenAddress::AnyIpv4) address.sin_addr.s_addr = ::htonl(INADDR_ANY);
    size = sizeof address;
  }
  const UniqueSocket socket = tcp_socket(storage.ss_family);
  if (!socket) {
    if (::WSAGetLastError() == WSAEAFNOSUPPORT) return std::nullopt;
    return false;
  }
  if (is_ipv6(where)) {
    // Windows' default, said anyway: the IPv4 side is the other probes' business.
    const DWORD only = 1;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                 sizeof only);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    // IPv6 turned off: no one can hold [::] either.
    if (::WSAGetLastError() == WSAEADDRNOTAVAIL && is_ipv6(where)) {
      return std::nullopt;
    }
    return false;
  }
  return ::listen(socket.get(), 1) == 0;
}

std::expected<void, std::string> connect_to_loopback(std::uint16_t port) {
  const UniqueSocket socket = tcp_socket();
  if (!socket) return std::unexpected(os_error_text(::WSAGetLastError()));
  // Windows answers a refused SYN by sending it again, twice, so a port with
  // no listener takes about 2 s to refuse: the readiness wait of a backend
  // that never listens would last 75 s instead of 15. Without retransmissions
  // it refuses at once, as Linux does. A system that does not know the
  // option keeps its own timing.
  TCP_INITIAL_RTO_PARAMETERS no_retries{};
  no_retries.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  no_retries.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  ::WSAIoctl(socket.get(), SIO_TCP_INITIAL_RTO, &no_retries, sizeof no_retries, nullptr, 0,
             &returned, nullptr, nullptr);
  const sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error_text(::WSAGetLastError()));
  }
  return {};
}

}  // namespace os
