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

bool can_listen_on_loopback(std::uint16_t port) {
  const UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return false;
  const sockaddr_in address = loopback(port);
  return ::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
             0 &&
         ::listen(socket_fd.get(), 1) == 0;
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
