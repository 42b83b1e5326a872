// A window's settings as the GTK shell honours them, on the real start page
// in WebKitGTK: a window that offers neither minimize nor maximize, whose
// page zooms with Ctrl and +, -, 0, keeps nothing on disk, and takes no
// drops. The launcher's own window has the opposite settings; this one is the
// launcher's with those changed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "composition/command_handler.h"
#include "os/log.h"
#include "presentation/presentation.h"
#include "shell/shell.h"
#include "support/page_driver.h"
#include "support/shell_harness.h"

// Last: Xlib's macros (None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;

shell::Shell* the_app = nullptr;

shell::Window& main_window() {
  shell::Window* window = the_app->window(app::kMainWindowLabel);
  if (window == nullptr) std::abort();
  return *window;
}

// The launcher's window with the settings under test turned the other way.
const std::array<shell::WindowSpec, 1> kWindows = [] {
  shell::WindowSpec spec = app::app_manifest.windows[0];
  spec.minimizable = false;
  spec.maximizable = false;
  spec.zoom_hotkeys = true;
  spec.incognito = true;
  spec.drag_drop = true;
  return std::array<shell::WindowSpec, 1>{spec};
}();

const shell::AppManifest kManifest = [] {
  shell::AppManifest manifest = app::app_manifest;
  manifest.windows = kWindows;
  return manifest;
}();

GtkWindow* toplevel() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// The widget of the web view: the one widget inside the window's content.
GtkWidget* web_view_widget() {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(toplevel()));
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  GtkWidget* view = children != nullptr ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return view;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// Ctrl with `key`, as the keyboard delivers it to the focused web view.
void press_ctrl(guint key) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(toplevel()))));
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = key;
  event->key.time = GDK_CURRENT_TIME;
  gtk_widget_event(web_view_widget(), event);
  gdk_event_free(event);
}

class WindowSettings : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(main_window().show());
    ASSERT_TRUE(testing_support::page_reaches(main_window(), "return document.readyState",
                                              R"("complete")"));
  }
};

TEST_F(WindowSettings, TheFrameOffersNeitherMinimizeNorMaximize) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(toplevel())));
  const std::string hints = run_command("xprop -id " + std::to_string(xid) + " _MOTIF_WM_HINTS");
  // flags: functions given; functions: resize 0x2, move 0x4, close 0x20 (no
  // minimize 0x8, no maximize 0x10).
  EXPECT_NE(hints.find("= 0x1, 0x26,"), std::string::npos) << hints;
}

TEST_F(WindowSettings, CtrlPlusMinusAndZeroZoomThePage) {
  const auto width = [] {
    auto r = testing_support::evaluate_in(main_window(), "return window.innerWidth");
    return r ? std::stoi(*r) : -1;
  };
  const int normal = width();
  ASSERT_GT(normal, 0);
  press_ctrl(GDK_KEY_plus);
  EXPECT_TRUE(testing_support::pump_until([&] { return width() < normal; })) << "zoom in";
  press_ctrl(GDK_KEY_0);
  EXPECT_TRUE(testing_support::pump_until([&] { return width() == normal; })) << "back";
  press_ctrl(GDK_KEY_minus);
  EXPECT_TRUE(testing_support::pump_until([&] { return width() > normal; })) << "zoom out";
  press_ctrl(GDK_KEY_0);
}

TEST_F(WindowSettings, PrivatePagesLeaveNothingInTheProfile) {
  auto stored = testing_support::evaluate_in(
      main_window(),
      "localStorage.setItem('kept', 'x'.repeat(1000));"
      "await new Promise((done) => { const r = indexedDB.open('kept');"
      " r.onupgradeneeded = () => r.result.createObjectStore('s'); r.onsuccess = done; });"
      "return localStorage.getItem('kept').length");
  ASSERT_EQ(stored, shell::ScriptResult("1000"));
  const fs::path profile = fs::path(std::getenv("HOME")) / ".local/state/dev.wendra.server";
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(profile, error);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(WindowSettings, DropsOnThePageAreNotTheEngines) {
  EXPECT_EQ(gtk_drag_dest_get_target_list(web_view_widget()), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::run_in_shell(
      argc, argv,
      {.name = "wendra-window-settings",
       .manifest = &kManifest,
       .ready = [](shell::Shell& shell, const fs::path&) { the_app = &shell; }});
}
