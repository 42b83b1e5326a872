#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "os/net.h"
#include "os/text.h"
#include "os/unique_fd.h"

namespace os {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::optional<bool> can_listen_on(ListenAddress where, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (is_ipv6(where)) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = where == ListenAddress::AnyIpv6 ? in6addr_any : in6addr_loopback;
    size = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address = loopback(port);
    if (where == ListenAddress::AnyIpv4) address.sin_addr.s_addr = htonl(INADDR_ANY);
    size = sizeof address;
  }
  const UniqueFd socket_fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) {
    if (errno == EAFNOSUPPORT) return std::nullopt;
    return false;
  }
  if (is_ipv6(where)) {
    // The IPv4 side is the other probes' business.
    const int only = 1;
    ::setsockopt(socket_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // As Node binds its listener: the connections a stopped backend closed
  // linger in TIME_WAIT for a minute, and would otherwise make its port look
  // taken to the next start or a restart. A listener still refuses the bind.
  const int reuse = 1;
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    // IPv6 turned off on an interface level: no one can hold [::] either.
    if (errno == EADDRNOTAVAIL && is_ipv6(where)) return std::nullopt;
    return false;
  }
  return ::listen(socket_fd.get(), 1) == 0;
}

std::expected<void, std::string> connect_to_loopback(std::uint16_t port) {
  const UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::unexpected(os_error_text(errno));
  const sockaddr_in address = loopback(port);
  int rc;
  while ((rc = ::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address),
                         sizeof address)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace os
