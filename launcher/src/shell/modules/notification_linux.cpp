// Notifications on Linux: the freedesktop.org notification service on the
// session bus, which every desktop provides.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

#include "shell/gtk/user_action.h"
#include "shell/modules/notification_module.h"

namespace shell {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

using Done = std::function<void(std::expected<void, std::string>)>;

// A notification with an action, from its sending until the service says it
// is closed or its action was taken: the service's signals go to every
// notification of the program, so each listens for its own id.
struct Listening {
  GDBusConnection* bus;  // a reference
  guint subscription = 0;
  std::optional<guint32> id;  // known once the service has answered
  NotificationAction action;

  ~Listening() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Listening*>(data);
    const std::string_view name(member);
    guint32 id = 0;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const char* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      if (self->id != id || self->action.key != key) return;
      // The user's click: a window it shows comes to the front.
      const gtk::HandlingUserAction click({});
      if (self->action.on_invoke) self->action.on_invoke();
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      g_variant_get(parameters, "(uu)", &id, nullptr);
      if (self->id != id) return;
    } else {
      return;
    }
    // Unsubscribing here drops the subscription's own reference to us.
    const guint subscription = std::exchange(self->subscription, 0);
    g_dbus_connection_signal_unsubscribe(self->bus, subscription);
  }
};

}  // namespace

void send_desktop_notification(std::string_view app_name, std::string title, std::string body,
                               Done done, std::optional<NotificationAction> action) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    done(std::unexpected("no session bus: " + message));
    return;
  }
  const std::string name(app_name);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));

  // Listening before the call, so that no click can come before it.
  Listening* listening = nullptr;
  if (action) {
    g_variant_builder_add(&actions, "s", action->key.c_str());
    g_variant_builder_add(&actions, "s", action->label.c_str());
    listening =
        new Listening{G_DBUS_CONNECTION(g_object_ref(bus)), 0, std::nullopt, std::move(*action)};
    listening->subscription = g_dbus_connection_signal_subscribe(
        bus, kService, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Listening::on_signal, listening,
        [](gpointer data) { delete static_cast<Listening*>(data); });
  }

  struct Call {
    Done done;
    Listening* listening;  // owned by its subscription; null without an action
  };
  g_dbus_connection_call(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          std::string message = error->message;
          g_error_free(error);
          if (call->listening != nullptr) {
            const guint subscription = std::exchange(call->listening->subscription, 0);
            g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(source), subscription);
          }
          call->done(std::unexpected("notification not shown: " + message));
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (call->listening != nullptr) call->listening->id = id;
        call->done({});
      },
      new Call{std::move(done), listening});
  g_object_unref(bus);
}

}  // namespace shell
