// The desktop's services on the session bus, as the tests' own: a
// StatusNotifierWatcher (a panel's tray) and a notification service, each
// served from a thread of its own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A service of the test's own on the session bus: `name` owned, with the
// first interface of `xml` at `path`, answered by `vtable` with `data`. The
// name goes with the service.
class BusService {
 public:
  BusService(const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable, void* data) {
    thread_ = std::thread([=, this] { serve(xml, path, name, vtable, data); });
    std::unique_lock guard(lock_);
    ready_changed_.wait(guard, [&] { return ready_; });
  }
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Emits the signal `member` of `interface` at `path` to everyone.
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void serve(const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable, void* data) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, so that the name goes when it closes.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(bus_, path, node->interfaces[0], vtable, data, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    g_variant_unref(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    {
      const std::lock_guard guard(lock_);
      ready_ = true;
      ready_changed_.notify_all();
    }
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex lock_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
};

inline constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// A StatusNotifierWatcher on the session bus that records which services
// registered an item. With `host`, a panel shows the items from the start;
// without, the watcher has no host until register_host().
class Watcher {
 public:
  explicit Watcher(bool host = true) : host_(host) {}

  // The bus name of the first registered item, once one has registered.
  std::string wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return !items_.empty(); });
    return items_.empty() ? std::string() : items_.front();
  }

  // The bus names of the items registered so far, once there are `count`.
  std::vector<std::string> wait_for_items(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return items_.size() >= count; });
    return items_;
  }

  // A panel starts showing the items, and the watcher says so.
  void register_host() { set_host(true, "StatusNotifierHostRegistered"); }
  void unregister_host() { set_host(false, "StatusNotifierHostUnregistered"); }

 private:
  void set_host(bool host, const char* signal) {
    {
      const std::lock_guard guard(lock_);
      host_ = host;
    }
    service_.emit("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal, nullptr);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  bool host_;
  static constexpr GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          const std::lock_guard guard(self->lock_);
          // A path instead of a name stands for the sender's own name.
          self->items_.push_back(service[0] == '/' ? sender : service);
          self->changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         gpointer data) -> GVariant* {
        auto* self = static_cast<Watcher*>(data);
        if (std::string_view(name) == "IsStatusNotifierHostRegistered") {
          const std::lock_guard guard(self->lock_);
          return g_variant_new_boolean(self->host_);
        }
        if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};

  // Last: it serves the calls, and stops before the rest goes.
  BusService service_{kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                      &vtable, this};
};

inline constexpr const char* kNotificationsXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// A notification service on the session bus that records each
// notification as "{summary}|{body}", with its actions as "key=label", and
// lets the test click an action as the user would.
class Notifications {
 public:
  struct Shown {
    std::string text;
    std::vector<std::string> actions;
  };

  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> texts;
    for (const Shown& shown : wait_for_shown(count, timeout)) texts.push_back(shown.text);
    return texts;
  }

  std::vector<Shown> wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return shown_.size() >= count; });
    return shown_;
  }

  // The user clicks the action `key` of the notification shown `index`th
  // (from 0).
  void invoke(std::size_t index, const std::string& key) {
    service_.emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                  "ActionInvoked",
                  g_variant_new("(us)", static_cast<guint32>(index + 1), key.c_str()));
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  static constexpr GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Notifications*>(data);
        const char* summary = nullptr;
        const char* body = nullptr;
        GVariant* actions = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        g_variant_get_child(parameters, 5, "@as", &actions);
        Shown shown{std::string(summary) + "|" + body, {}};
        // Key and label alternate.
        for (gsize i = 0; i + 1 < g_variant_n_children(actions); i += 2) {
          const char* key = nullptr;
          const char* label = nullptr;
          g_variant_get_child(actions, i, "&s", &key);
          g_variant_get_child(actions, i + 1, "&s", &label);
          shown.actions.push_back(std::string(key) + "=" + label);
        }
        g_variant_unref(actions);
        guint32 id = 0;
        {
          const std::lock_guard guard(self->lock_);
          self->shown_.push_back(std::move(shown));
          id = static_cast<guint32>(self->shown_.size());
          self->changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      },
      nullptr,
      nullptr,
      {}};

  BusService service_{kNotificationsXml, "/org/freedesktop/Notifications",
                      "org.freedesktop.Notifications", &vtable, this};
};

}  // namespace testing_support
