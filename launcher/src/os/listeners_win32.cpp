// The system's table of TCP listeners with the process of each
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_LISTENER), for IPv4 and IPv6.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "os/listeners.h"
#include "os/text.h"

namespace os {
namespace {

std::expected<std::vector<char>, std::string> table_of(ULONG family) {
  std::vector<char> buffer(16384);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(os_error_text(static_cast<int>(result)));
    }
    buffer.resize(size + 4096);
  }
}

}  // namespace

namespace {

// Process 0 is the system's idle process, which listens nowhere: a table
// that names it does not know the owners (Wine's does so for every socket).
std::expected<std::uint32_t, std::string> owner(DWORD pid) {
  if (pid == 0) return std::unexpected("the system does not say which process listens");
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port,
                                                                         bool ipv6) {
  std::vector<PortListener> listeners;
  if (!ipv6) {
    const auto v4 = table_of(AF_INET);
    if (!v4) return std::unexpected(v4.error());
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table4->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      const ULONG address = ntohl(row.dwLocalAddr);
      if (address != INADDR_LOOPBACK && address != INADDR_ANY) continue;
      const auto pid = owner(row.dwOwningPid);
      if (!pid) return std::unexpected(pid.error());
      listeners.push_back({false, *pid, std::nullopt});
    }
    return listeners;
  }
  // A system without IPv6 has no table for it.
  if (const auto v6 = table_of(AF_INET6)) {
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const unsigned char any[16] = {};
      if (std::memcmp(row.ucLocalAddr, loopback, 16) != 0 &&
          std::memcmp(row.ucLocalAddr, any, 16) != 0) {
        continue;
      }
      const auto pid = owner(row.dwOwningPid);
      if (!pid) return std::unexpected(pid.error());
      listeners.push_back({true, *pid, std::nullopt});
    }
  }
  return listeners;
}

}  // namespace os
