// Linux: the session bus side of shell/instance.h. Each running process owns
// a bus name of its own, made from the application's identifier and its
// process id: two launchers of one user on different data directories both
// run, and the next start knows from the lock which process to ask.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace shell::gtk {

// The process's name on the session bus ("dev.wendra.server.Launcher.pid42").
std::string open_service_name(std::string_view identifier, std::uint32_t pid);

// Offers the Open method under this process's name for as long as it lives,
// answering with `on_open()` on the main loop's thread. Asynchronous: the
// name is taken once the main loop runs. Without a session bus nobody can
// ask, and nothing is said.
class OpenService {
 public:
  OpenService(std::string_view identifier, std::function<std::uint32_t()> on_open);
  ~OpenService();
  OpenService(const OpenService&) = delete;
  OpenService& operator=(const OpenService&) = delete;

 private:
  static void on_bus(GDBusConnection* connection, const char* name, gpointer self);
  std::function<std::uint32_t()> on_open_;
  guint owner_ = 0;
  guint object_ = 0;
  GDBusConnection* connection_ = nullptr;  // a reference, while the object is registered
};

}  // namespace shell::gtk
