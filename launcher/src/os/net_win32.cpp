#include <winsock2.h>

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
UniqueSocket tcp_socket() {
  start_winsock();
  return UniqueSocket(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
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
bool can_listen_on_loopback(std::uint16_t port) {
  const UniqueSocket socket = tcp_socket();
  if (!socket) return false;
  const sockaddr_in address = loopback(port);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(socket.get(), 1) == 0;
}

std::expected<void, std::string> connect_to_loopback(std::uint16_t port) {
  const UniqueSocket socket = tcp_socket();
  if (!socket) return std::unexpected(os_error_text(::WSAGetLastError()));
  const sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error_text(::WSAGetLastError()));
  }
  return {};
}

}  // namespace os
