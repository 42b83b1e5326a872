// The tray icon of the real launcher, seen from the session bus the way a
// panel sees it: a StatusNotifierWatcher of the test's own records the
// item, and the test reads its properties and clicks it and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/launched.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Launched;

constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// A StatusNotifierWatcher on the session bus, served from a thread of its
// own, that records which services registered an item.
class Watcher {
 public:
  Watcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return ready_; });
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The bus name of the first registered item, once one has registered.
  std::string wait_for_item(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return !items_.empty(); });
    return items_.empty() ? std::string() : items_.front();
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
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
           gpointer) -> GVariant* {
          if (std::string_view(name) == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
          if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_variant_unref(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
    {
      const std::lock_guard guard(lock_);
      ready_ = true;
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    // Leaving the bus releases the name for the next test.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> items_;
};

GDBusConnection* test_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

GVariant* call(const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(test_bus(), service.c_str(), path, interface, method, parameters,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

GVariant* item_property(const std::string& service, const char* name) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::wait_for_free_launcher_ports();
    root_ = fs::temp_directory_path() / ("wendra-tray-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    install_ = root_ / "install";
    home_ = root_ / "home";
    fs::create_directories(install_ / "resources/server-dist");
    fs::copy_file(LAUNCHER_BINARY, install_ / "wendra-server");
    fs::copy_file(WEBVIEW_MODULE, install_ / fs::path(WEBVIEW_MODULE).filename());
    fs::create_symlink(NODE_BINARY, install_ / "node");
    // A backend that listens at once and records its pid; asked to stop, it
    // takes a second to finish, then says so.
    std::ofstream(install_ / "resources/server-dist/index.js")
        << "const fs = require('fs');\n"
           "fs.writeFileSync(process.env.WENDRA_TEST_PIDFILE, String(process.pid));\n"
           "require('http').createServer((q, s) => s.end('ok'))"
           ".listen(Number(process.env.PORT), '127.0.0.1');\n"
           "process.once('SIGTERM', () => setTimeout(() => {\n"
           "  fs.writeFileSync(process.env.WENDRA_TEST_PIDFILE + '.finished', 'finished');\n"
           "  process.exit(0);\n"
           "}, 1000));\n";

    // The user's browser: whatever GIO opens for http is recorded.
    fs::create_directories(home_ / ".local/share/applications");
    fs::create_directories(home_ / ".config");
    const fs::path recorder = root_ / "browser.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (root_ / "opened").string()
                            << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(home_ / ".local/share/applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;\n";
    std::ofstream(home_ / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Launched> start() {
    auto launcher = std::make_unique<Launched>(
        install_ / "wendra-server", std::map<std::string, std::optional<std::string>>{
                                        {"HOME", home_.string()},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_STATE_HOME", std::nullopt},
                                        {"XDG_CACHE_HOME", std::nullopt},
                                        {"WENDRA_TEST_PIDFILE", (root_ / "backend.pid").string()}});
    EXPECT_TRUE(launcher->wait_for_line("[KIVO] Setup complete!", 60s))
        << launcher->out() << launcher->err();
    return launcher;
  }

  fs::path root_, install_, home_;
};

TEST_F(TrayTest, ItemShowsThePortAndItsClickOpensTheBackend) {
  Watcher watcher;
  const auto held_3001 = testing_support::hold_port(3001);
  const auto held_3002 = testing_support::hold_port(3002);
  const auto launcher = start();
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Tray icon created successfully")) << launcher->out();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty()) << "no item registered";

  GVariant* tooltip = item_property(item, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const char *title = nullptr, *description = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
  EXPECT_EQ(std::string(title) + "\n" + description, "Wendra Server\nPort: 3003\n\nClick to open");
  g_variant_unref(tooltip);

  GVariant* pixmaps = item_property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  int width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  for (const auto& [name, expected] :
       {std::pair{"Id", "dev.wendra.server"}, std::pair{"Title", "Wendra Server"},
        std::pair{"Status", "Active"}, std::pair{"Category", "ApplicationStatus"}}) {
    GVariant* value = item_property(item, name);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(g_variant_get_string(value, nullptr), expected) << name;
    g_variant_unref(value);
  }

  g_variant_unref(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == "http://localhost:3003"; }))
      << "opened: " << read_text(root_ / "opened");
}

TEST_F(TrayTest, QuitInTheMenuEndsTheLauncherAndTheBackend) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const pid_t backend = std::stoi(read_text(root_ / "backend.pid"));

  GVariant* menu_path = item_property(item, "Menu");
  ASSERT_NE(menu_path, nullptr);
  const std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);

  // The menu as a panel reads it: its entries' labels, and the id of Quit.
  GVariant* layout = call(item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  int quit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    int id = 0;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
    const char* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) {
      labels.emplace_back(label);
      if (labels.back() == "Quit Wendra Server") quit_id = id;
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Open in Browser", "Quit Wendra Server"}));
  ASSERT_NE(quit_id, -1);

  g_variant_unref(call(item, path.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u)));
  const auto status = launcher->wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The backend had its time to finish, and the launcher waited for it.
  EXPECT_EQ(read_text(root_ / "backend.pid.finished"), "finished");
  EXPECT_TRUE(
      launcher->out().ends_with("[KIVO] Server sidecar exited: { code: 0, signal: none }\n"))
      << launcher->out();
  EXPECT_TRUE(wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(backend) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return text.empty() || text.find(") Z") != std::string::npos;
  })) << "backend still running";
}

// The launcher started before the panel (at logon, both start at once), and
// the panel restarted later: the error line is written once, and every
// watcher that appears gets the item, with its tooltip.
TEST_F(TrayTest, ItemRegistersWithEveryWatcherThatAppears) {
  const auto launcher = start();
  EXPECT_TRUE(launcher->wait_for_line(
      "[KIVO] Tray icon error: Failed to create tray: no StatusNotifierWatcher on the session bus "
      "(no panel shows tray icons)"))
      << launcher->out();
  EXPECT_TRUE(launcher->out().ends_with("[KIVO] Setup complete!\n")) << launcher->out();
  EXPECT_EQ(launcher->err().find("[KIVO] ERROR:"), std::string::npos) << launcher->err();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("watcher " + std::to_string(round));
    Watcher watcher;
    const std::string item = watcher.wait_for_item();
    ASSERT_FALSE(item.empty()) << "the item did not register with the new watcher";
    GVariant* tooltip = item_property(item, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const char *title = nullptr, *description = nullptr;
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
    EXPECT_EQ(std::string(title) + "\n" + description,
              "Wendra Server\nPort: 3001\n\nClick to open");
    g_variant_unref(tooltip);
  }
  EXPECT_EQ(launcher->out().find("Tray icon error", launcher->out().find("Tray icon error") + 1),
            std::string::npos)
      << launcher->out();
  EXPECT_EQ(launcher->err().find("Tray icon"), std::string::npos) << launcher->err();
}

TEST_F(TrayTest, FailedStartCreatesNoItem) {
  Watcher watcher;
  fs::remove(install_ / "resources/server-dist/index.js");
  const auto launcher = start();
  EXPECT_EQ(launcher->out().find("Tray icon"), std::string::npos) << launcher->out();
  EXPECT_TRUE(watcher.wait_for_item(200ms).empty());
}

}  // namespace
