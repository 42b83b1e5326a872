// The kernel's tables of TCP sockets (/proc/net/tcp and tcp6) name each
// listener's inode and owner; the process is the one that has the socket
// among its descriptors (/proc/<pid>/fd), which this account can read for
// its own processes.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "os/listeners.h"
#include "os/text.h"

namespace os {
namespace {

constexpr std::string_view kListen = "0A";

struct Socket {
  bool ipv6;
  unsigned long long inode;
  unsigned uid;
};

// The addresses a client of 127.0.0.1 or [::1] reaches, as the tables spell
// them (the kernel's byte order): the loopback address and the wildcard.
bool reaches_loopback(std::string_view address, bool ipv6) {
  if (ipv6) {
    return address == "00000000000000000000000001000000" ||
           address == "00000000000000000000000000000000";
  }
  return address == "0100007F" || address == "00000000";
}

std::expected<std::vector<Socket>, std::string> listening_sockets(std::uint16_t port, bool ipv6) {
  const char* table = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream in(table);
  // A kernel without IPv6 has no table for it.
  if (!in) {
    if (ipv6) return std::vector<Socket>{};
    return std::unexpected(std::string("cannot read ") + table);
  }
  std::vector<Socket> found;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (state != kListen || colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!reaches_loopback(std::string_view(local).substr(0, colon), ipv6)) continue;
    found.push_back({ipv6, std::strtoull(inode.c_str(), nullptr, 10),
                     static_cast<unsigned>(std::strtoul(uid.c_str(), nullptr, 10))});
  }
  return found;
}

// The first process with the socket among its descriptors.
std::optional<std::uint32_t> process_with(unsigned long long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (const dirent* process = ::readdir(processes)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // another account's, or gone
    char target[64];
    while (const dirent* fd = ::readdir(fds)) {
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        found = static_cast<std::uint32_t>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(processes);
  return found;
}

std::optional<std::string> account_of(unsigned uid) {
  passwd entry{};
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return "uid " + std::to_string(uid);
  }
  return std::string(result->pw_name);
}

}  // namespace

std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port,
                                                                         bool ipv6) {
  auto sockets = listening_sockets(port, ipv6);
  if (!sockets) return std::unexpected(sockets.error());
  std::vector<PortListener> listeners;
  for (const Socket& socket : *sockets) {
    listeners.push_back({socket.ipv6, process_with(socket.inode), account_of(socket.uid)});
  }
  return listeners;
}

}  // namespace os
