#include "shell/gtk/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/user_action.h"

namespace shell::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, for the menu server and for the item's Menu property; panels find the menu only
// while both agree.
constexpr const char* kMenuPath = "/MenuBar";
// Serves as the bus name and, in the registration calls, as the interface name too.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Must equal the interface name in the XML below, since the tooltip signal is emitted under it.
constexpr const char* kItemInterfaceName = "org.kde.StatusNotifierItem";

constexpr const char* kItemInterface = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Compares the D-Bus error name, which stays the same whatever the wording of the message. The
// name is a newly allocated string, or null for an error that did not come from the bus, which
// counts as no match. The error itself stays with the caller.
bool error_text_is(GError* error, const char* name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = remote != nullptr && std::string_view(remote) == name;
  g_free(remote);
  return same;
}

// Frees the error after copying its message; the caller's pointer is left as it was and must not
// be used or cleared again.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The unique name of the watcher on the bus; fails when there is none.
std::expected<std::string, std::string> watcher_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply == nullptr) {
    // Having no owner is the ordinary case of a desktop without a tray, so it gets a text of its
    // own; other failures, such as a timeout after 5000 ms, pass on the bus's message.
    if (g_dbus_error_is_remote_error(error) &&
        error_text_is(error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      g_clear_error(&error);
      return std::unexpected(
          "no StatusNotifierWatcher on the session bus (no panel shows tray icons)");
    }
    return std::unexpected(error_text(error));
  }
  const char* owner = nullptr;
  // With "&s" the pointer refers to memory inside the reply, so the text is copied before the
  // reply is released.
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

// Blocks until the watcher answers or 5 seconds pass, so that create can report the outcome.
// Watchers that come later are handled by the asynchronous call in on_watcher_appeared.
std::expected<void, std::string> register_with_watcher(GDBusConnection* bus,
                                                       const std::string& name) {
  GError* error = nullptr;
  GVariant* registered = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (registered == nullptr) return std::unexpected(error_text(error));
  g_variant_unref(registered);
  return {};
}

// Whether the watcher's answer says a host (a panel that shows the items)
// is registered. A watcher that does not say is taken to have one: a panel's
// own watcher usually comes with the panel.
bool host_registered_in(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return registered;
}

GVariant* host_registered_question() {
  return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
}

}  // namespace

struct StatusNotifierItem::State {
  TrayIdentity identity;
  TrayIconSpec spec;
  std::string tooltip_title, tooltip_description;
  GObjectPtr<GDBusConnection> bus;
  guint registration = 0;
  std::string bus_name;         // the well-known name the watcher is given
  std::string registered_with;  // the unique name of the watcher that has the item
  std::string first_error;
  guint watch = 0;
  guint host_signals = 0;
  // A panel shows the item: its watcher has it and says a host is there.
  bool hosted = false;
  // Cancels the registrations in flight when the item goes.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<DbusmenuServer> menu;
  std::vector<GObjectPtr<DbusmenuMenuitem>> items;

  // The text's first line is a heading, which the title stands for.
  void split_tooltip(const TrayTooltip& tooltip) {
    const std::size_t line_end = tooltip.text.find('\n');
    tooltip_title = tooltip.title;
    tooltip_description = line_end == std::string::npos ? "" : tooltip.text.substr(line_end + 1);
  }

  // The icon as the protocol wants it: ARGB32 in network byte order.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // Without pixels the list stays empty but keeps its type, so the property can still be
    // answered.
    if (!identity.icon_rgba.empty()) {
      std::vector<std::uint8_t> argb(identity.icon_rgba.size());
      // Moves alpha from the end of each pixel to its front: the RGBA bytes 10, 20, 30, 255 become
      // 255, 10, 20, 30. Working byte by byte gives network order on any processor. The bound i +
      // 3 keeps the reads inside the buffer when the size is not a multiple of 4.
      for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
        argb[i] = identity.icon_rgba[i + 3];
        argb[i + 1] = identity.icon_rgba[i];
        argb[i + 2] = identity.icon_rgba[i + 1];
        argb[i + 3] = identity.icon_rgba[i + 2];
      }
      // The array is copied into the variant, so argb may go out of scope right after. The "@"
      // passes a finished variant in as it is.
      g_variant_builder_add(
          &list, "(ii@ay)", identity.icon_width, identity.icon_height,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&list);
  }

  GVariant* empty_pixmaps() const {
    // The element type is given explicitly because an array without children has nothing to infer
    // it from.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  GVariant* property(const char* name) const {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(identity.id.c_str());
    if (n == "Title") return g_variant_new_string(identity.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    // The icon comes as pixels, so no theme path is needed; Qt's panels ask
    // for the property all the same.
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName" || n == "IconThemePath") {
      return g_variant_new_string("");
    }
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), tooltip_title.c_str(),
                           tooltip_description.c_str());
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Replied to first: the action may end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // ContextMenu is answered by the panel from the Menu property;
    // SecondaryActivate and Scroll mean nothing for this item. A click
    // carries no time in this protocol.
    if (std::string_view(method) == "Activate" && self->spec.on_activate) {
      const HandlingUserAction click({});
      self->spec.on_activate();
    }
  }

  // GDBus expects either a value or a set error, so a null value always comes with one here.
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer data) {
    GVariant* value = static_cast<State*>(data)->property(name);
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  // A watcher has come (a panel started or restarted): it learns of the
  // item, unless it is the one that already has it.
  static void on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner,
                                  gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->registered_with == owner) return;
    auto* pending = new std::pair<State*, std::string>(self, owner);
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        self->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<std::pair<State*, std::string>> pending(
              static_cast<std::pair<State*, std::string>*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            pending->first->registered_with = pending->second;
            pending->first->ask_for_host();
          } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // The item stays exported: the next watcher gets another try.
            const std::string reason =
                "the StatusNotifierWatcher refused the item: " + error_text(error);
            if (const auto& refused = pending->first->spec.on_refused) refused(reason);
            return;
          }
          g_clear_error(&error);
        },
        pending);
  }

  // The watcher went (its panel quit or crashed): the item stays on the bus
  // for the next one.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->registered_with.clear();
    self->hosted = false;
  }

  // Asks the watcher whether a host is there, once it has the item.
  void ask_for_host() {
    g_dbus_connection_call(
        bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        host_registered_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_clear_error(&error);  // the item is gone
            return;
          }
          g_clear_error(&error);
          auto* self = static_cast<State*>(data);
          self->hosted =
              !self->registered_with.empty() && (reply == nullptr || host_registered_in(reply));
          if (reply != nullptr) g_variant_unref(reply);
        },
        this);
  }

  // The watcher tells of hosts that come and go; what it says is asked
  // again, since a watcher may have more than one host.
  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* member, GVariant*, gpointer data) {
    const std::string_view name(member);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
      static_cast<State*>(data)->ask_for_host();
    }
  }

  void build_menu() {
    menu.reset(dbusmenu_server_new(kMenuPath));
    GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
    for (std::size_t i = 0; i < spec.menu.size(); ++i) {
      GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
      if (spec.menu[i].label.empty()) {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        dbusmenu_menuitem_child_append(root.get(), item.get());
        items.push_back(std::move(item));
        continue;
      }
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                     spec.menu[i].label.c_str());
      if (spec.menu[i].checked) {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
      }
      g_object_set_data(G_OBJECT(item.get()), "wendra-index", GSIZE_TO_POINTER(i));
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* activated, guint time, gpointer data) {
                         auto* self = static_cast<State*>(data);
                         const auto index = GPOINTER_TO_SIZE(
                             g_object_get_data(G_OBJECT(activated), "wendra-index"));
                         if (index < self->spec.menu.size() && self->spec.menu[index].on_click) {
                           const HandlingUserAction click({.time = time});
                           self->spec.menu[index].on_click();
                         }
                       }),
                       this);
      dbusmenu_menuitem_child_append(root.get(), item.get());
      items.push_back(std::move(item));
    }
    // Panels that ask before they show the menu get the marks as they are
    // then: the setting behind one may have been changed elsewhere.
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                       static_cast<State*>(data)->mark_check_items();
                       return TRUE;
                     }),
                     this);
    dbusmenu_server_set_root(menu.get(), root.get());
    mark_check_items();
  }

  // The library tells the panel of a mark only when it changes.
  void mark_check_items() {
    for (std::size_t i = 0; i < spec.menu.size() && i < items.size(); ++i) {
      if (!spec.menu[i].checked) continue;
      dbusmenu_menuitem_property_set_int(items[i].get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         spec.menu[i].checked()
                                             ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

const std::string& StatusNotifierItem::first_registration_error() const {
  return state_->first_error;
}

bool StatusNotifierItem::hosted() const { return state_->hosted; }

void StatusNotifierItem::set_tooltip(const TrayTooltip& tooltip) {
  state_->split_tooltip(tooltip);
  // Panels read the property again when they hear the signal.
  g_dbus_connection_emit_signal(state_->bus.get(), nullptr, kItemPath, kItemInterfaceName,
                                "NewToolTip", nullptr, nullptr);
}

void StatusNotifierItem::refresh_menu() { state_->mark_check_items(); }

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->watch != 0) g_bus_unwatch_name(state_->watch);
  if (state_->host_signals != 0) {
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->host_signals);
  }
  if (state_->registration != 0) {
    g_dbus_connection_unregister_object(state_->bus.get(), state_->registration);
  }
  // Replies are written by GDBus's own thread: a program that ends right
  // after this would drop them.
  if (state_->bus) g_dbus_connection_flush_sync(state_->bus.get(), nullptr, nullptr);
}

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    const TrayIdentity& identity, TrayIconSpec spec) {
  auto state = std::make_unique<State>();
  state->identity = identity;
  state->split_tooltip(spec.tooltip);
  state->spec = std::move(spec);

  GError* error = nullptr;
  state->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!state->bus) return std::unexpected("no session bus: " + error_text(error));
  GDBusConnection* bus = state->bus.get();

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterface, &error);
  if (node == nullptr) return std::unexpected(error_text(error));
  static const GDBusInterfaceVTable vtable = {
      &State::on_method, &State::on_get_property, nullptr, {}};
  state->registration = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0],
                                                          &vtable, state.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (state->registration == 0) return std::unexpected(error_text(error));
  state->build_menu();

  // The conventional name lets watchers and panels that look for it find us.
  static std::atomic<int> serial{0};
  const std::string name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (owned == nullptr) return std::unexpected(error_text(error));
  g_variant_unref(owned);

  state->bus_name = name;

  // Registered at once when a watcher is there, so that the caller learns
  // whether the icon shows; the watch then covers every later watcher.
  if (auto owner = watcher_owner(bus); !owner) {
    state->first_error = owner.error();
  } else if (auto registered = register_with_watcher(bus, name); !registered) {
    state->first_error = registered.error();
  } else {
    state->registered_with = *owner;
    // Asked at once, so that the caller learns whether a panel shows it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        host_registered_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        nullptr, nullptr);
    state->hosted = reply == nullptr || host_registered_in(reply);
    if (reply != nullptr) g_variant_unref(reply);
  }
  state->host_signals = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &State::on_watcher_signal, state.get(), nullptr);
  state->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &State::on_watcher_appeared,
                                                &State::on_watcher_vanished, state.get(), nullptr);

  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

}  // namespace shell::gtk
