// Notifications on Linux: the freedesktop.org notification service on the
// session bus, which every desktop provides.
#include <gio/gio.h>

#include <memory>

#include "shell/modules/notification_module.h"

namespace shell {

// Calls `done` once: before returning when there is no session bus, otherwise later from the main
// loop, when the service has replied or the call has failed. Success means the service accepted
// the notification, not that anyone saw it.
void send_desktop_notification(std::string_view app_name, std::string title, std::string body,
                               std::function<void(std::expected<void, std::string>)> done) {
  using Done = std::function<void(std::expected<void, std::string>)>;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    done(std::unexpected("no session bus: " + message));
    return;
  }
  // A string_view need not end in a null byte, which the C call requires.
  const std::string name(app_name);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Replaced id 0 asks for a new notification, and timeout -1 leaves its duration to the service.
  // Building the arguments consumes both builders, left empty for no actions and no hints.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          std::string message = error->message;
          g_error_free(error);
          (*done)(std::unexpected("notification not shown: " + message));
          return;
        }
        g_variant_unref(reply);
        (*done)({});
      },
      new Done(std::move(done)));
  // The pending call holds its own reference to the connection.
  g_object_unref(bus);
}

}  // namespace shell
