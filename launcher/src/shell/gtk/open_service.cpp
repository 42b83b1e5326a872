#include "shell/gtk/open_service.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "shell/gtk/user_action.h"
#include "shell/instance.h"

namespace shell {
namespace gtk {
namespace {

constexpr char kObjectPath[] = "/dev/wendra/server/Launcher";
constexpr char kInterface[] = "dev.wendra.server.Launcher";
// Activate carries the asking start's platform data, as GApplication's
// method of that name does ("activation-token"); Open, without it, is what
// starts of earlier versions ask.
constexpr char kInterfaceXml[] = R"XML(
<node>
  <interface name="dev.wendra.server.Launcher">
    <method name="Open"><arg name="answer" type="u" direction="out"/></method>
    <method name="Activate">
      <arg name="platform_data" type="a{sv}" direction="in"/>
      <arg name="answer" type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

// This start's token from the desktop, read before GTK starts: GTK takes
// DESKTOP_STARTUP_ID out of the environment as it does.
std::string read_startup_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = g_getenv(name);
    if (token != nullptr && *token != '\0' && g_utf8_validate(token, -1, nullptr)) return token;
  }
  return {};
}
const std::string startup_token = read_startup_token();

// The interface name inside the parsed XML has to equal kInterface, which the asking side puts in
// its call.
GDBusInterfaceInfo* interface_info() {
  // Parsed once and kept: the bus refers to it for as long as the object
  // is registered.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  return node->interfaces[0];
}

// Takes over the error: the message is copied before the error is freed. Only the local pointer is
// cleared, so a caller must not use its own pointer afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

// An element of a well-known bus name may not begin with a digit, so the number cannot stand alone
// after the dot.
std::string open_service_name(std::string_view identifier, std::uint32_t pid) {
  return std::string(identifier) + ".Launcher.pid" + std::to_string(pid);
}

OpenService::OpenService(std::string_view identifier, std::function<std::uint32_t()> on_open)
    : on_open_(std::move(on_open)) {
  const std::string name = open_service_name(identifier, static_cast<std::uint32_t>(::getpid()));
  // The object is registered when the bus is reached, before the name is
  // requested, so that nobody who sees the name finds no object behind it.
  owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                          &OpenService::on_bus, nullptr, nullptr, this, nullptr);
}

// The name goes first, so that new callers stop finding the process before its object disappears.
// Each step checks its own field, because the bus may not have been reached yet.
OpenService::~OpenService() {
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
  if (connection_ != nullptr) g_object_unref(connection_);
}

void OpenService::on_bus(GDBusConnection* connection, const char*, gpointer data) {
  auto* self = static_cast<OpenService*>(data);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer service) {
        const std::string_view name(method);
        if (name != "Open" && name != "Activate") {
          g_dbus_method_invocation_return_error(
              invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
          return;
        }
        UserAction action;
        if (name == "Activate") {
          GVariant* platform_data = g_variant_get_child_value(parameters, 0);
          const char* token = nullptr;
          if (g_variant_lookup(platform_data, "activation-token", "&s", &token) &&
              g_utf8_validate(token, -1, nullptr)) {
            action.startup_id = token;
          }
          g_variant_unref(platform_data);
        }
        // A second start is the user's doing: whatever it shows comes to
        // the front.
        const HandlingUserAction start(std::move(action));
        const std::uint32_t answer = static_cast<OpenService*>(service)->on_open_();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", answer));
      },
      nullptr,
      nullptr,
      {}};
  self->object_ = g_dbus_connection_register_object(connection, kObjectPath, interface_info(),
                                                    &vtable, self, nullptr, nullptr);
  if (self->object_ != 0) self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
}

// The unique name of whoever owns `name` now, when that is process `pid`.
// The pid in a name is only a claim: a launcher in another pid namespace on
// the same bus (a container, a sandbox) may hold the name made from a pid
// that here is another process. Asking the unique name afterwards keeps the
// answer from coming from a process that took the name in between.
std::expected<std::string, std::string> owner_if_process(GDBusConnection* bus,
                                                         const std::string& name, std::uint32_t pid,
                                                         int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      nullptr, &error);
  if (reply == nullptr) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      g_clear_error(&error);
      return std::unexpected("it has not offered to answer");
    }
    return std::unexpected(error_text(error));
  }
  const char* unique = nullptr;
  g_variant_get(reply, "(&s)", &unique);
  std::string owner = unique;
  g_variant_unref(reply);

  reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                      g_variant_new("(s)", owner.c_str()), G_VARIANT_TYPE("(u)"),
                                      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) return std::unexpected(error_text(error));
  std::uint32_t owner_pid = 0;
  g_variant_get(reply, "(u)", &owner_pid);
  g_variant_unref(reply);
  if (owner_pid != pid) {
    return std::unexpected("its name on the session bus belongs to another process (pid " +
                           std::to_string(owner_pid) + ")");
  }
  return owner;
}

}  // namespace gtk

std::expected<std::uint32_t, std::string> ask_to_open(std::string_view identifier,
                                                      std::uint32_t pid,
                                                      std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected("no session bus: " + gtk::error_text(error));
  const int timeout_ms =
      static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  const auto owner =
      gtk::owner_if_process(bus, gtk::open_service_name(identifier, pid), pid, timeout_ms);
  if (!owner) {
    g_object_unref(bus);
    return std::unexpected(owner.error());
  }
  const std::string& name = *owner;
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  if (!gtk::startup_token.empty()) {
    g_variant_builder_add(&platform_data, "{sv}", "activation-token",
                          g_variant_new_string(gtk::startup_token.c_str()));
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), gtk::kObjectPath, gtk::kInterface, "Activate",
                                  g_variant_new("(a{sv})", &platform_data), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  // A launcher of an earlier version knows only Open.
  if (reply == nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_clear_error(&error);
    reply = g_dbus_connection_call_sync(
        bus, name.c_str(), gtk::kObjectPath, gtk::kInterface, "Open", nullptr,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  }
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(gtk::error_text(error));
  std::uint32_t answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

}  // namespace shell
