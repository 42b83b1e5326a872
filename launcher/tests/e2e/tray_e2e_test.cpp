// The tray icon of the real launcher, seen from the session bus the way a
// panel sees it: a StatusNotifierWatcher of the test's own records the
// item, and the test reads its properties and clicks it and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/browser.h"
#include "support/desktop_services.h"
#include "support/launched.h"
#include "support/loopback.h"
#include "support/x11_close.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Launched;
using testing_support::Notifications;
using testing_support::Watcher;

GDBusConnection* test_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The reply, or null with the error in `error_text`.
GVariant* try_call(const std::string& service, const char* path, const char* interface,
                   const char* method, GVariant* parameters, std::string& error_text) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(test_bus(), service.c_str(), path, interface, method, parameters,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

GVariant* call(const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
  std::string error;
  GVariant* reply = try_call(service, path, interface, method, parameters, error);
  if (reply == nullptr) ADD_FAILURE() << method << ": " << error;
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

// What a panel shows of the tooltip: its title, then its description.
std::string tooltip_of(const std::string& item) {
  GVariant* tooltip = item_property(item, "ToolTip");
  if (tooltip == nullptr) return "(no tooltip)";
  const char *title = nullptr, *description = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
  std::string text = std::string(title) + "\n" + description;
  g_variant_unref(tooltip);
  return text;
}

// The same for the backend's state said in `line`: the title is its heading
// and that line in one, the description that line and what a click does.
std::string shown_tooltip(const std::string& line, const std::string& click) {
  return "Wendra Server — " + line + "\n" + line + "\n\n" + click;
}

// The item's menu as a panel reads it: each entry's id and label, a
// separator as "-", and the mark of a check item (-1 for other items).
struct MenuEntry {
  int id;
  std::string label;
  int checked = -1;
};
std::vector<MenuEntry> menu_of(const std::string& item, std::string& path) {
  GVariant* menu_path = item_property(item, "Menu");
  if (menu_path == nullptr) return {};
  path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  // The menu library puts the menu on the bus from the launcher's loop, a
  // moment after the item registered: a panel that asks before then reads
  // it again when the menu says its layout changed. The test asks again.
  GVariant* layout = nullptr;
  std::string error;
  wait_until(
      [&] {
        layout = try_call(item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
        return layout != nullptr;
      },
      10s);
  if (layout == nullptr) {
    ADD_FAILURE() << "GetLayout: " << error;
    return {};
  }
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    int id = 0;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
    const char* label = nullptr;
    const char* type = nullptr;
    if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator") {
      entries.push_back({id, "-"});
    } else if (g_variant_lookup(properties, "label", "&s", &label)) {
      int checked = -1;
      const char* toggle = nullptr;
      if (g_variant_lookup(properties, "toggle-type", "&s", &toggle) &&
          std::string(toggle) == "checkmark") {
        // The protocol leaves out a property at its default, unchecked.
        checked = 0;
        g_variant_lookup(properties, "toggle-state", "i", &checked);
      }
      entries.push_back({id, label, checked});
    }
  }
  g_variant_unref(layout);
  return entries;
}

// Clicks the menu entry with this label, as a panel does.
void choose(const std::string& item, const std::string& label) {
  std::string path;
  for (const MenuEntry& entry : menu_of(item, path)) {
    if (entry.label != label) continue;
    g_variant_unref(call(item, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u)));
    return;
  }
  ADD_FAILURE() << "no menu entry " << label;
}

// Asks the backend at `port` for `path`; the answer does not matter.
void request(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string text = "GET " + path + " HTTP/1.0\r\n\r\n";
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  ::close(fd);
}

// The X window the launcher with this pid shows; empty when none.
std::string shown_window(pid_t pid) {
  const std::string command =
      "xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^Wendra Server$'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[64] = {};
  const bool found = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return found ? std::string(buffer) : std::string();
}
bool shows_window(pid_t pid) { return !shown_window(pid).empty(); }

// The title of the window the launcher with this pid shows; empty when none.
std::string shown_title(pid_t pid) {
  const std::string window = shown_window(pid);
  if (window.empty()) return {};
  FILE* pipe =
      ::popen(("xdotool getwindowname " + std::to_string(std::stoul(window))).c_str(), "r");
  if (pipe == nullptr) return {};
  std::string title;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) title += buffer;
  ::pclose(pipe);
  if (title.ends_with('\n')) title.pop_back();
  return title;
}

// What a command prints, less the last line end; empty when it fails.
std::string output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (::pclose(pipe) != 0) return {};
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The X window that has the keyboard focus, as the window manager says.
std::string active_window() { return output_of("xdotool getactivewindow 2>/dev/null"); }

// A window's place and inner size as the X server has them.
struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
Geometry geometry_of(const std::string& window) {
  const std::string command = "xwininfo -id " + window;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Geometry geometry;
  char buffer[256];
  auto value = [](const std::string& line, const std::string& label, int& into) {
    if (const auto at = line.find(label); at != std::string::npos) {
      into = std::stoi(line.substr(at + label.size()));
    }
  };
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    const std::string line(buffer);
    value(line, "Absolute upper-left X:", geometry.x);
    value(line, "Absolute upper-left Y:", geometry.y);
    value(line, "Width:", geometry.width);
    value(line, "Height:", geometry.height);
  }
  ::pclose(pipe);
  return geometry;
}

// The port of the launcher's first readiness line; 0 when there is none.
std::uint16_t ready_port(const std::string& out) {
  const std::string line = "[KIVO] Backend server is ready on port ";
  const std::size_t at = out.find(line);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoi(out.substr(at + line.size())));
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Presses the control of the launcher's window named `name` as a screen
// reader does, through the accessibility bus (fixtures/press_control.py);
// with `--state`, reads whether it is checked. What the helper printed, and
// whether it ended well.
std::pair<bool, std::string> press_control(const std::string& name, const char* option = "") {
  const std::string command = std::string("/usr/bin/python3 ") + FIXTURES_DIR +
                              "/press_control.py '" + name + "' " + option + " 2>&1";
  FILE* helper = ::popen(command.c_str(), "r");
  if (helper == nullptr) return {false, "cannot run " + command};
  std::string printed;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, helper) != nullptr) printed += buffer;
  const int status = ::pclose(helper);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, printed};
}

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::wait_for_free_launcher_ports());
    root_ = fs::temp_directory_path() / ("wendra-tray-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    install_ = root_ / "install";
    home_ = root_ / "home";
    fs::create_directories(install_ / "resources/server-dist");
    fs::copy_file(LAUNCHER_BINARY, install_ / "wendra-server");
    fs::copy_file(WEBVIEW_MODULE, install_ / fs::path(WEBVIEW_MODULE).filename());
    fs::create_symlink(NODE_BINARY, install_ / "node");
    // A backend that listens at once and records its pid; asked to stop, it
    // takes a second (or WENDRA_TEST_STOP_MS) to finish, then says so.
    // Asked for /exit it ends with status 1, for /exit0 with 0; with
    // WENDRA_TEST_CRASH set it ends with status 1 soon after it listens.
    // WENDRA_TEST_LISTEN_AFTER_MS makes it that slow to listen (and say
    // "listening"), WENDRA_TEST_EXIT_AFTER_MS end with status 1 then.
    // With WENDRA_TEST_PORT_TAKER set, another program takes its port as it
    // stops the first time: a process of its own session (out of the
    // launcher's reach) listens there before the backend ends, and its pid
    // goes to that file.
    std::ofstream(install_ / "resources/server-dist/index.js")
        << "const fs = require('fs');\n"
           "fs.writeFileSync(process.env.WENDRA_TEST_PIDFILE, String(process.pid));\n"
           "const server = require('http').createServer((q, s) => {\n"
           "  s.end('ok');\n"
           "  if (q.url === '/exit') setTimeout(() => process.exit(1), 50);\n"
           "  if (q.url === '/exit0') setTimeout(() => process.exit(0), 50);\n"
           "});\n"
           "const slow = Number(process.env.WENDRA_TEST_LISTEN_AFTER_MS || 0);\n"
           "setTimeout(() => server.listen(Number(process.env.PORT), '127.0.0.1', () => {\n"
           "  if (slow) console.log('listening');\n"
           "  if (process.env.WENDRA_TEST_CRASH) setTimeout(() => process.exit(1), 1500);\n"
           "}), slow);\n"
           "const end = Number(process.env.WENDRA_TEST_EXIT_AFTER_MS || 0);\n"
           "if (end) setTimeout(() => process.exit(1), end);\n"
           "const taker = process.env.WENDRA_TEST_PORT_TAKER;\n"
           "process.once('SIGTERM', () => setTimeout(() => {\n"
           "  fs.writeFileSync(process.env.WENDRA_TEST_PIDFILE + '.finished', 'finished');\n"
           "  if (!taker || fs.existsSync(taker)) process.exit(0);\n"
           "  server.close(() => {\n"
           "    const listener = `require('net').createServer().listen(${process.env.PORT}, "
           "'127.0.0.1', () => console.log('held'))`;\n"
           "    const other = require('child_process').spawn(process.execPath, ['-e', listener],\n"
           "        {detached: true, stdio: ['ignore', 'pipe', 'ignore']});\n"
           "    fs.writeFileSync(taker, String(other.pid));\n"
           "    other.stdout.once('data', () => process.exit(0));\n"
           "  });\n"
           "}, Number(process.env.WENDRA_TEST_STOP_MS || 1000)));\n";

    // The user's browser: whatever GIO opens for http is recorded.
    testing_support::install_recording_browser(home_, root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Launched> start(std::map<std::string, std::optional<std::string>> more = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"WENDRA_TEST_PIDFILE", (root_ / "backend.pid").string()}};
    env.merge(more);
    auto launcher = std::make_unique<Launched>(install_ / "wendra-server", env);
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
  ASSERT_TRUE(held_3001 && held_3002) << "3001 and 3002 are used by something else";
  const auto launcher = start();
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Tray icon created successfully")) << launcher->out();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty()) << "no item registered";

  EXPECT_EQ(tooltip_of(item), shown_tooltip("Port: 3003", "Click to open"));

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
        std::pair{"Status", "Active"}, std::pair{"Category", "ApplicationStatus"},
        // Qt's panels read it whether or not an icon is named.
        std::pair{"IconThemePath", ""}}) {
    GVariant* value = item_property(item, name);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(g_variant_get_string(value, nullptr), expected) << name;
    g_variant_unref(value);
  }

  g_variant_unref(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == "http://localhost:3003\n"; }))
      << "opened: " << read_text(root_ / "opened");
}

// "Start at Login" shows and changes what the desktop will do at logon, in
// the autostart entry the desktop's own settings use: off is Hidden=true,
// which the next launcher's registration keeps; a change made in the entry
// by the desktop shows in the mark when a panel is about to show the menu.
TEST_F(TrayTest, StartAtLoginInTheMenuIsTheAutostartEntrysSwitch) {
  const fs::path entry = home_ / ".config/autostart/dev.wendra.server.desktop";
  auto mark = [](const std::string& item) {
    std::string path;
    for (const MenuEntry& entry : menu_of(item, path)) {
      if (entry.label == "Start at Login") return entry.checked;
    }
    return -2;
  };
  // As a panel does before it shows the menu.
  auto about_to_show = [](const std::string& item) {
    std::string path;
    menu_of(item, path);
    g_variant_unref(
        call(item, path.c_str(), "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0)));
  };
  auto hidden = [&] { return read_text(entry).find("\nHidden=true\n") != std::string::npos; };
  {
    Watcher watcher;
    const auto launcher = start();
    const std::string item = watcher.wait_for_item();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_FALSE(hidden());
    EXPECT_EQ(mark(item), 1);

    choose(item, "Start at Login");
    EXPECT_TRUE(launcher->wait_for_line("[KIVO] Start at login turned off")) << launcher->out();
    EXPECT_TRUE(hidden()) << read_text(entry);
    EXPECT_TRUE(wait_until([&] { return mark(item) == 0; })) << "mark " << mark(item);

    // The desktop's settings turn it on again.
    std::string text = read_text(entry);
    text.erase(text.find("Hidden=true\n"), std::string("Hidden=true\n").size());
    std::ofstream(entry) << text;
    about_to_show(item);
    EXPECT_TRUE(wait_until([&] { return mark(item) == 1; })) << "mark " << mark(item);

    choose(item, "Start at Login");
    EXPECT_TRUE(launcher->wait_for_line("[KIVO] Start at login turned off")) << launcher->out();
    choose(item, "Quit Wendra Server");
    ASSERT_TRUE(launcher->wait_exit().has_value());
  }
  // The next start registers itself again and keeps the user's "off".
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  EXPECT_NE(launcher->out().find("[KIVO] Autostart registered"), std::string::npos);
  EXPECT_TRUE(hidden()) << read_text(entry);
  EXPECT_EQ(mark(item), 0);
  choose(item, "Start at Login");
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Start at login turned on")) << launcher->out();
  EXPECT_FALSE(hidden()) << read_text(entry);
}

// Each of the window's buttons does what its tray item does, pressed as a
// screen reader presses it: the switch changes the autostart entry and the
// tray's mark, Open in Browser opens the backend, Restart Server gives a new
// backend on the same port, and Quit ends the launcher after the backend.
TEST_F(TrayTest, TheWindowsButtonsDoWhatTheTrayItemsDo) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const std::uint16_t port = ready_port(launcher->out());
  ASSERT_NE(port, 0) << launcher->out();
  choose(item, "Show Logs");
  ASSERT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";

  const fs::path entry = home_ / ".config/autostart/dev.wendra.server.desktop";
  EXPECT_EQ(press_control("Start at Login", "--state"), std::pair(true, std::string("checked\n")));
  const auto switched = press_control("Start at Login");
  ASSERT_TRUE(switched.first) << switched.second;
  EXPECT_TRUE(launcher->wait_for_line("[KIVO] Start at login turned off")) << launcher->out();
  EXPECT_NE(read_text(entry).find("\nHidden=true\n"), std::string::npos) << read_text(entry);
  std::string path;
  for (const MenuEntry& menu_entry : menu_of(item, path)) {
    if (menu_entry.label == "Start at Login") {
      EXPECT_EQ(menu_entry.checked, 0);
    }
  }
  EXPECT_TRUE(wait_until(
      [] { return press_control("Start at Login", "--state").second == "unchecked\n"; }));

  const auto opened = press_control("Open in Browser");
  ASSERT_TRUE(opened.first) << opened.second;
  const std::string address = "http://localhost:" + std::to_string(port) + "\n";
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == address; }))
      << "opened: " << read_text(root_ / "opened");

  const std::string ready = "[KIVO] Backend server is ready on port " + std::to_string(port) + "!";
  const std::string first_backend = read_text(root_ / "backend.pid");
  const auto restarted = press_control("Restart Server");
  ASSERT_TRUE(restarted.first) << restarted.second;
  ASSERT_TRUE(launcher->read_until([&] { return occurrences(launcher->out(), ready) == 2; }, 30s))
      << launcher->out() << launcher->err();
  EXPECT_EQ(read_text(root_ / "backend.pid.finished"), "finished") << "not stopped gracefully";
  EXPECT_NE(read_text(root_ / "backend.pid"), first_backend);

  fs::remove(root_ / "backend.pid.finished");
  const auto quit = press_control("Quit Wendra Server");
  ASSERT_TRUE(quit.first) << quit.second;
  const auto status = launcher->wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_text(root_ / "backend.pid.finished"), "finished") << "not stopped gracefully";
}

TEST_F(TrayTest, QuitInTheMenuEndsTheLauncherAndTheBackend) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const pid_t backend = std::stoi(read_text(root_ / "backend.pid"));

  std::string path;
  std::vector<std::string> labels;
  for (const MenuEntry& entry : menu_of(item, path)) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open in Browser", "Show Logs", "Restart Server",
                                              "Start at Login", "-", "Quit Wendra Server"}));

  choose(item, "Quit Wendra Server");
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
  // The setup goes on to its end; only the notice of the missing tray,
  // whose sending ends later, may follow.
  const std::string out = launcher->out();
  const std::size_t complete = out.find("[KIVO] Setup complete!\n");
  ASSERT_NE(complete, std::string::npos) << out;
  const std::string after = out.substr(complete + std::string("[KIVO] Setup complete!\n").size());
  EXPECT_TRUE(after.empty() || after.starts_with("[KIVO] No tray host notice: ")) << out;
  EXPECT_EQ(launcher->err().find("[KIVO] ERROR:"), std::string::npos) << launcher->err();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("watcher " + std::to_string(round));
    Watcher watcher;
    const std::string item = watcher.wait_for_item();
    ASSERT_FALSE(item.empty()) << "the item did not register with the new watcher";
    EXPECT_EQ(tooltip_of(item), shown_tooltip("Port: 3001", "Click to open"));
    if (round == 1) {
      // The icon that came late is the way to the log window, as one there
      // from the start: closing the window only hides it.
      choose(item, "Show Logs");
      ASSERT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
      ASSERT_TRUE(testing_support::request_close(std::stoul(shown_window(launcher->pid()))));
      EXPECT_TRUE(wait_until([&] { return !shows_window(launcher->pid()); })) << "still shown";
      EXPECT_FALSE(launcher->wait_exit(std::chrono::seconds(1)).has_value())
          << "closing the log window ended the launcher";
    }
  }
  EXPECT_EQ(launcher->out().find("Tray icon error", launcher->out().find("Tray icon error") + 1),
            std::string::npos)
      << launcher->out();
  EXPECT_EQ(launcher->err().find("Tray icon"), std::string::npos) << launcher->err();
}

// A restart stops the backend through its graceful path and starts a new
// one on the same port, as often as asked; a restart asked for while one
// runs is refused.
TEST_F(TrayTest, RestartGivesANewBackendOnTheSamePort) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  // The port the backend got at start, which every restart keeps.
  const std::uint16_t port = ready_port(launcher->out());
  ASSERT_NE(port, 0) << launcher->out();
  const std::string ready = "[KIVO] Backend server is ready on port " + std::to_string(port) + "!";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    const std::string old_backend = read_text(root_ / "backend.pid");
    fs::remove(root_ / "backend.pid.finished");
    choose(item, "Restart Server");
    // The old backend takes a second to finish: the second request comes
    // while the first restart runs.
    choose(item, "Restart Server");
    ASSERT_TRUE(
        launcher->read_until([&] { return occurrences(launcher->out(), ready) == round + 1; }, 30s))
        << launcher->out() << launcher->err();
    EXPECT_EQ(read_text(root_ / "backend.pid.finished"), "finished") << "not stopped gracefully";
    EXPECT_NE(read_text(root_ / "backend.pid"), old_backend);
    EXPECT_EQ(occurrences(launcher->out(), "[KIVO] Restart refused: a restart is already running"),
              round);
    EXPECT_TRUE(wait_until([&] {
      return tooltip_of(item) == shown_tooltip("Port: " + std::to_string(port), "Click to open");
    })) << tooltip_of(item);
  }
  EXPECT_EQ(launcher->err().find("[KIVO] ERROR"), std::string::npos) << launcher->err();
}

// Another program takes the port while the old backend stops: the new one
// starts on the next free port, and the tooltip and a click follow it.
TEST_F(TrayTest, RestartMovesToTheNextFreePortWhenTheOldOneWasTaken) {
  Watcher watcher;
  const fs::path taker = root_ / "taker.pid";
  const auto launcher =
      start({{"WENDRA_TEST_PORT_TAKER", taker.string()}, {"WENDRA_TEST_STOP_MS", "0"}});
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  ASSERT_EQ(ready_port(launcher->out()), 3001) << launcher->out();

  choose(item, "Restart Server");
  const bool moved = launcher->read_until(
      [&] { return launcher->out().find("ready on port 3002!") != std::string::npos; }, 30s);
  const std::string holder = read_text(taker);
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
  ASSERT_FALSE(holder.empty()) << "nothing took the port";
  ASSERT_TRUE(moved) << launcher->out() << launcher->err();
  EXPECT_TRUE(wait_until([&] {
    return tooltip_of(item) == shown_tooltip("Port: 3002", "Click to open");
  })) << tooltip_of(item);
  choose(item, "Open in Browser");
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == "http://localhost:3002\n"; }))
      << "opened: " << read_text(root_ / "opened");
  // Ended by the launcher, not by the test's end: this backend finishes at
  // once, and would write into the test's directory while it is removed.
  choose(item, "Quit Wendra Server");
  EXPECT_TRUE(launcher->wait_exit(10s).has_value());
}

// A backend that has ended is said so in the tooltip, and a click then
// shows its log instead of opening a dead address; "Show Logs" shows it too.
TEST_F(TrayTest, EndedBackendChangesTheTooltipAndAClickShowsTheLog) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  EXPECT_FALSE(shows_window(launcher->pid()));

  // Its own decision to end (status 0): not started again.
  request(ready_port(launcher->out()), "/exit0");
  EXPECT_TRUE(wait_until([&] {
    return tooltip_of(item) == shown_tooltip("Stopped (exit code 0)", "Click to show logs");
  })) << tooltip_of(item);
  EXPECT_EQ(launcher->err().find("ended unexpectedly"), std::string::npos) << launcher->err();
  g_variant_unref(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
  EXPECT_FALSE(fs::exists(root_ / "opened")) << read_text(root_ / "opened");
}

// "Show Logs" shows the window large enough to read, in the middle of the
// screen; the user can resize it, and it keeps that size. Closing it only
// hides it: the server behind it goes on, and the window can be shown again.
TEST_F(TrayTest, ShowLogsShowsTheWindowToReadAndClosingItHidesIt) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  EXPECT_FALSE(shows_window(launcher->pid()));
  // The test's screen is 1280 x 1024.
  const std::vector<Geometry> expected = {{260, 252, 760, 520}, {190, 212, 900, 600}};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    choose(item, "Show Logs");
    ASSERT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
    const std::string window = std::to_string(std::stoul(shown_window(launcher->pid())));
    const Geometry wanted = expected[round - 1];
    EXPECT_TRUE(wait_until([&] { return geometry_of(window) == wanted; }))
        << geometry_of(window).x << "," << geometry_of(window).y << " " << geometry_of(window).width
        << "x" << geometry_of(window).height;
    if (round == 1) {
      // The user's resize, as a window manager would do it.
      ASSERT_EQ(std::system(("xdotool windowsize " + window + " 900 600").c_str()), 0);
      EXPECT_TRUE(wait_until([&] { return geometry_of(window).width == 900; }));
    }
    ASSERT_TRUE(testing_support::request_close(std::stoul(window)));
    EXPECT_TRUE(wait_until([&] { return !shows_window(launcher->pid()); })) << "still shown";
  }
  EXPECT_FALSE(launcher->wait_exit(1s).has_value()) << "closing the log window ended the launcher";
  EXPECT_EQ(launcher->out().find("Server sidecar exited"), std::string::npos) << launcher->out();
}

// Under a window manager, as on a desktop: the window is named after the
// desktop entry, and "Show Logs" brings it in front of the window the user
// is in, with the focus, both when it was hidden and when it is open behind
// that window already, also for a panel whose click carries no time (as
// lxqt-panel's does not).
TEST_F(TrayTest, ShowLogsBringsTheWindowForwardWithTheFocus) {
  Launched window_manager("/usr/bin/openbox", {});
  ASSERT_TRUE(wait_until([] {
    return !output_of("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep window").empty();
  })) << "openbox did not start";
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());

  std::string window;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The window the user is in: another program's, which the window
    // manager focuses as it maps it, over the log window once that is open.
    Launched other("/usr/bin/xmessage", {}, {"-name", "other", "in front"});
    std::string other_window;
    ASSERT_TRUE(wait_until([&] {
      other_window = output_of("xdotool search --onlyvisible --classname '^other$' 2>/dev/null");
      return !other_window.empty() && active_window() == other_window;
    })) << "the other window did not take the focus";

    choose(item, "Show Logs");
    if (round == 1) {
      ASSERT_TRUE(wait_until([&] {
        window = shown_window(launcher->pid());
        return !window.empty();
      })) << "no window shown";
      window = std::to_string(std::stoul(window));
      EXPECT_EQ(output_of("xprop -id " + window + " WM_CLASS"),
                "WM_CLASS(STRING) = \"dev.wendra.server\", \"dev.wendra.server\"");
    }
    EXPECT_TRUE(wait_until([&] { return active_window() == window; }))
        << "the log window stayed behind: " << active_window();
    EXPECT_EQ(output_of("xdotool search --onlyvisible --pid " + std::to_string(launcher->pid()) +
                        " --name '^Wendra Server$' | wc -l"),
              "1");
  }
}

// Without a panel that shows tray icons the window is the way in: the start
// says so once, in the log and in one notification with the address and a
// button that shows the window; a start from the menu shows the window
// instead of opening the browser; closing it only hides it.
TEST_F(TrayTest, WithoutATrayHostTheWindowIsTheWayIn) {
  Notifications notifications;
  const auto launcher = start();
  const std::string said =
      "[KIVO] No panel shows tray icons here: starting Wendra Server again shows its window";
  EXPECT_EQ(occurrences(launcher->out(), said), 1) << launcher->out();
  const auto shown = notifications.wait_for_shown(1, 10s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Wendra Server|Wendra Server is running at http://localhost:3001. Start it again from "
            "the menu to show its window.");
  EXPECT_EQ(shown[0].actions, std::vector<std::string>{"show=Show Window"});
  EXPECT_FALSE(shows_window(launcher->pid()));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("start from the menu " + std::to_string(round));
    Launched second(install_ / "wendra-server", {{"HOME", home_.string()}});
    const auto status = second.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.err();
    ASSERT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
    ASSERT_TRUE(testing_support::request_close(std::stoul(shown_window(launcher->pid()))));
    EXPECT_TRUE(wait_until([&] { return !shows_window(launcher->pid()); })) << "still shown";
    EXPECT_FALSE(launcher->wait_exit(1s).has_value()) << "closing the window ended the launcher";
  }
  EXPECT_FALSE(fs::exists(root_ / "opened")) << read_text(root_ / "opened");

  notifications.invoke(0, "show");
  EXPECT_TRUE(wait_until([&] { return shows_window(launcher->pid()); }))
      << "the notification's button showed nothing";
  EXPECT_EQ(notifications.wait_for(2, 1s).size(), 1u) << "notified more than once";
  EXPECT_EQ(occurrences(launcher->out(), said), 1) << launcher->out();
}

// A watcher with no host yet (a bar that has not put up its tray): the item
// registers with it, and the launcher behaves as without a tray until a host
// registers; from then on a start from the menu opens the browser again.
TEST_F(TrayTest, AHostThatComesLaterGivesTheMenuStartItsBrowserBack) {
  Watcher watcher(false);
  const auto launcher = start();
  ASSERT_FALSE(watcher.wait_for_item().empty());
  EXPECT_NE(launcher->out().find("[KIVO] No panel shows tray icons here"), std::string::npos)
      << launcher->out();
  auto start_again = [&] {
    Launched second(install_ / "wendra-server", {{"HOME", home_.string()}});
    const auto status = second.wait_exit(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  ASSERT_TRUE(start_again());
  EXPECT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
  EXPECT_FALSE(fs::exists(root_ / "opened"));

  watcher.register_host();
  // The launcher hears of the host through the bus; each start until then
  // shows the window again.
  EXPECT_TRUE(wait_until([&] { return start_again() && fs::exists(root_ / "opened"); }, 30s))
      << "the browser was not opened once the host came";
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == "http://localhost:3001\n"; }))
      << read_text(root_ / "opened");

  watcher.unregister_host();
  fs::remove(root_ / "opened");
  ASSERT_TRUE(wait_until([&] {
    if (shows_window(launcher->pid())) {
      testing_support::request_close(std::stoul(shown_window(launcher->pid())));
      return false;
    }
    return true;
  }));
  EXPECT_TRUE(wait_until([&] { return start_again() && shows_window(launcher->pid()); }, 30s))
      << "the window was not shown once the host went";
}

// A start from the menu hands its token from the desktop on: the browser it
// opens is started with it, and the window it shows carries it, so that
// the desktop brings each to the front as that start's. A click on the icon
// carries none.
TEST_F(TrayTest, AStartFromTheMenuHandsItsActivationTokenOn) {
  auto start_again = [&](const char* variable, const char* token) {
    Launched second(install_ / "wendra-server", {{"HOME", home_.string()}, {variable, token}});
    const auto status = second.wait_exit(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  {
    Watcher watcher;
    const auto launcher = start();
    const std::string item = watcher.wait_for_item();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(start_again("XDG_ACTIVATION_TOKEN", "wendra-test-token"));
    EXPECT_TRUE(wait_until([&] {
      return read_text(root_ / "opened") == "http://localhost:3001\n";
    })) << read_text(root_ / "opened");
    g_variant_unref(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0)));
    EXPECT_TRUE(wait_until([&] { return occurrences(read_text(root_ / "opened"), "\n") == 2; }));
    EXPECT_EQ(read_text(root_ / "opened.token"), "wendra-test-token\n\n");
    choose(item, "Quit Wendra Server");
    ASSERT_TRUE(launcher->wait_exit().has_value());
  }
  // Without a tray the start shows the window instead, with the token of an
  // X11 desktop.
  const auto launcher = start();
  ASSERT_TRUE(start_again("DESKTOP_STARTUP_ID", "wendra-test_TIME1000"));
  ASSERT_TRUE(wait_until([&] { return shows_window(launcher->pid()); })) << "no window shown";
  const std::string window = std::to_string(std::stoul(shown_window(launcher->pid())));
  EXPECT_EQ(output_of("xprop -id " + window + " _NET_STARTUP_ID"),
            "_NET_STARTUP_ID(UTF8_STRING) = \"wendra-test_TIME1000\"");
}

TEST_F(TrayTest, FailedStartCreatesNoItem) {
  Watcher watcher;
  fs::remove(install_ / "resources/server-dist/index.js");
  const auto launcher = start();
  EXPECT_EQ(launcher->out().find("Tray icon"), std::string::npos) << launcher->out();
  EXPECT_TRUE(watcher.wait_for_item(200ms).empty());
}

// A backend slower than the readiness wait is reported failed on time, and
// is ready once it listens: the ready line within two probes of its
// listening, the window's title no longer an error, the tray icon with its
// port, and a click on it opening the backend, as for a ready one.
TEST_F(TrayTest, ABackendReadyAfterTheWaitGetsItsIconThen) {
  Watcher watcher;
  const auto launcher = start({{"WENDRA_TEST_LISTEN_AFTER_MS", "20000"}});
  EXPECT_TRUE(launcher->wait_for_line(
      "[KIVO] ERROR: Backend server failed to start after 30 seconds on port 3001", 1s, true))
      << launcher->err();
  EXPECT_TRUE(watcher.wait_for_item(200ms).empty()) << "an icon before the backend is ready";
  EXPECT_TRUE(wait_until([&] {
    return shown_title(launcher->pid()).starts_with("Error: Backend server failed to start");
  })) << shown_title(launcher->pid());
  ASSERT_TRUE(launcher->wait_for_line("[SERVER] listening", 20s)) << launcher->out();
  // Probes are 2 s apart: one may just miss the listener, the next finds it.
  EXPECT_TRUE(
      launcher->wait_for_line("[KIVO] Backend server is ready on port 3001 (after the wait)", 5s))
      << launcher->out();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty()) << launcher->out();
  EXPECT_EQ(tooltip_of(item), shown_tooltip("Port: 3001", "Click to open"));
  EXPECT_TRUE(wait_until([&] { return shown_title(launcher->pid()) == "Wendra Server"; }))
      << shown_title(launcher->pid());
  g_variant_unref(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(wait_until([&] { return read_text(root_ / "opened") == "http://localhost:3001\n"; }))
      << read_text(root_ / "opened");
  // The user closes the window; the launcher and its server go on.
  ASSERT_TRUE(testing_support::request_close(std::stoul(shown_window(launcher->pid()))));
  EXPECT_FALSE(launcher->wait_exit(1s).has_value()) << "closing the window ended the launcher";
}

// A slow backend that ends before it listens stays failed, with no icon; an
// exit request while its port is watched ends the launcher at once.
TEST_F(TrayTest, ABackendThatEndsWhileWatchedStaysFailedAndAnExitEndsTheWatch) {
  Watcher watcher;
  {
    const auto launcher =
        start({{"WENDRA_TEST_LISTEN_AFTER_MS", "60000"}, {"WENDRA_TEST_EXIT_AFTER_MS", "18000"}});
    ASSERT_TRUE(
        launcher->wait_for_line("[KIVO] Server sidecar exited: { code: 1, signal: none }", 20s))
        << launcher->out();
    EXPECT_TRUE(watcher.wait_for_item(2s).empty()) << launcher->out();
    EXPECT_EQ(launcher->out().find("(after the wait)"), std::string::npos) << launcher->out();
    EXPECT_TRUE(shown_title(launcher->pid()).starts_with("Error: "))
        << shown_title(launcher->pid());
    ::kill(launcher->pid(), SIGTERM);
    ASSERT_TRUE(launcher->wait_exit().has_value());
  }
  const auto launcher =
      start({{"WENDRA_TEST_LISTEN_AFTER_MS", "60000"}, {"WENDRA_TEST_STOP_MS", "0"}});
  ::kill(launcher->pid(), SIGTERM);
  EXPECT_TRUE(launcher->wait_exit(1s).has_value()) << launcher->out();
  EXPECT_TRUE(watcher.wait_for_item(200ms).empty());
}

// A backend that crashes (killed, or ending with a status other than 0
// after it was ready) is started again on its port, and the tooltip comes
// back to its port.
TEST_F(TrayTest, ACrashedBackendComesBackOnItsPort) {
  Watcher watcher;
  const auto launcher = start();
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const std::uint16_t port = ready_port(launcher->out());
  const std::string ready = "[KIVO] Backend server is ready on port " + std::to_string(port) + "!";
  const std::string port_tip = shown_tooltip("Port: " + std::to_string(port), "Click to open");
  struct Crash {
    const char* name;
    std::function<void(pid_t)> crash;
    std::string line;
  };
  const Crash crashes[] = {
      {"SIGKILL", [](pid_t pid) { ::kill(pid, SIGKILL); },
       "[KIVO] Backend server ended unexpectedly (signal 9); starting it again in 1 s (attempt 2 "
       "of 5)"},
      {"exit 1", [port](pid_t) { request(port, "/exit"); },
       "[KIVO] Backend server ended unexpectedly (exit code 1); starting it again in 2 s "
       "(attempt 3 of 5)"},
  };
  int round = 1;
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.name);
    const std::string old_backend = read_text(root_ / "backend.pid");
    crash.crash(std::stoi(old_backend));
    EXPECT_TRUE(launcher->wait_for_line(crash.line, 20s, true)) << launcher->err();
    ++round;
    ASSERT_TRUE(
        launcher->read_until([&] { return occurrences(launcher->out(), ready) == round; }, 30s))
        << launcher->out() << launcher->err();
    EXPECT_NE(read_text(root_ / "backend.pid"), old_backend);
    EXPECT_TRUE(wait_until([&] { return tooltip_of(item) == port_tip; })) << tooltip_of(item);
  }
  EXPECT_EQ(launcher->err().find("[KIVO] ERROR"), std::string::npos) << launcher->err();
}

// A backend that ends each time soon after it listens is started five
// times, again 1, 2, 4 and 8 s after its ends; after the fifth end the
// launcher gives up, says so, and goes on running.
TEST_F(TrayTest, ABackendThatKeepsEndingIsGivenUpAfterFiveEnds) {
  Watcher watcher;
  Notifications notifications;
  const auto launcher = start({{"WENDRA_TEST_CRASH", "1"}});
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const std::vector<std::string> shown = notifications.wait_for(1, 90s);
  ASSERT_EQ(shown.size(), 1u) << launcher->err();
  EXPECT_EQ(shown[0],
            "Wendra Server|Wendra Server stopped: the server ended 5 times in a row (exit code 1)");
  EXPECT_TRUE(launcher->wait_for_line(
      "[KIVO] Backend server ended 5 times in a row (exit code 1); not starting it again", 10s,
      true))
      << launcher->err();
  for (int attempt = 2; attempt <= 5; ++attempt) {
    EXPECT_EQ(occurrences(launcher->err(), "(attempt " + std::to_string(attempt) + " of 5)"), 1)
        << launcher->err();
  }
  EXPECT_EQ(occurrences(launcher->out(), "[KIVO] Backend server is ready on port"), 5);
  EXPECT_TRUE(wait_until([&] {
    return tooltip_of(item) == shown_tooltip("Stopped (exit code 1)", "Click to show logs");
  })) << tooltip_of(item);
  EXPECT_FALSE(launcher->wait_exit(1s).has_value()) << "the launcher ended with its backend";
}

// Ctrl-C twice while a restart stops a backend that takes its time: the
// second request kills it, and the launcher ends at once.
TEST_F(TrayTest, ASecondExitRequestDuringARestartKillsAtOnce) {
  Watcher watcher;
  const auto launcher = start({{"WENDRA_TEST_STOP_MS", "10000"}});
  const std::string item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty());
  const pid_t backend = std::stoi(read_text(root_ / "backend.pid"));
  choose(item, "Restart Server");
  ASSERT_TRUE(launcher->wait_for_line("[KIVO] Restarting backend server...", 10s));
  ::kill(launcher->pid(), SIGINT);
  // Two presses of Ctrl-C, as a user makes them: two signals of one kind
  // that are pending together are delivered once.
  ::usleep(200000);
  ::kill(launcher->pid(), SIGINT);
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher->wait_exit(5s).has_value()) << launcher->out() << launcher->err();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
  EXPECT_NE(::kill(backend, 0), 0) << "the backend outlived the launcher";
  EXPECT_EQ(launcher->out().find("[KIVO] Backend server is ready on port",
                                 launcher->out().find("Restarting")),
            std::string::npos)
      << "a backend was started while exiting";
}

}  // namespace
