// The window shell on Linux: GTK 3 windows, the GLib main loop, and the web
// view module loaded on demand.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstring>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "os/paths.h"
#include "os/private_dirs.h"
#include "os/text.h"
#include "shell/shell.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/open_service.h"
#include "shell/gtk/tray_sni.h"
#include "shell/gtk/user_action.h"
#include "shell/gtk/webview_module.h"
#include "shell/platform.h"
#include "shell/app_window.h"

namespace shell {
namespace gtk {
namespace {

// Why a module without this build's entry is not used. Its build is read
// from its data, so nothing of it runs.
std::string other_build_text(void* module, std::string_view product) {
  std::string build = "another build";
  if (const auto* named = static_cast<const char*>(::dlsym(module, kModuleBuildSymbol))) {
    build = "build " + os::diagnostic_form(std::string_view(named, ::strnlen(named, 64)));
  }
  return std::string(product) + " was updated while it ran: quit " + std::string(product) +
         " and start it again to use the new version (its web view module is of " + build +
         ", this launcher of build \"" + kBuildIdentity + "\")";
}

// Loaded once, with its answer kept: a module replaced later is never
// loaded beside the first.
std::expected<CreateWebViewFn, std::string> load_web_view_module(std::string_view product) {
  static std::expected<CreateWebViewFn, std::string> loaded =
      [product]() -> std::expected<CreateWebViewFn, std::string> {
    auto exe = os::executable_path();
    if (!exe) return std::unexpected(exe.error());
    const auto path = exe->parent_path() / kWebViewModuleFile;
    // Never unloaded: the engine keeps threads and GTypes registered.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return std::unexpected(std::string(::dlerror()));
    void* symbol = ::dlsym(module, kCreateWebViewSymbol);
    if (symbol == nullptr) return std::unexpected(other_build_text(module, product));
    return reinterpret_cast<CreateWebViewFn>(symbol);
  }();
  return loaded;
}

class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(Shell& shell, const WindowSpec& spec);
  ~GtkAppWindow() override;

  bool alive() const override { return widget_ != nullptr; }
  std::string title() const override {
    return alive() ? gtk_window_get_title(GTK_WINDOW(widget_)) : std::string();
  }
  bool is_visible() const override { return alive() && gtk_widget_get_visible(widget_); }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> show_for_reading(int width, int height) override;
  std::expected<void, std::string> set_title(std::string_view title) override;

 private:
  static void on_show(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  std::expected<std::unique_ptr<PageView>, std::string> make_web_view() override;
  void show_failure(const std::string& text) override;
  void announce_hints_before_map();
  guint32 focus_time() const;
  // Where a window of this size is centred on the monitor under the pointer.
  std::optional<GdkPoint> middle_of_pointer_screen(int width, int height) const;

  GtkWidget* widget_ = nullptr;   // owned by GTK's list of toplevels
  GtkWidget* content_ = nullptr;  // owned by widget_
  bool reading_size_given_ = false;
  // The time of the user's action a hidden window is being shown for.
  guint32 focus_when_mapped_ = GDK_CURRENT_TIME;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(Shell& shell) : shell_(shell), loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkPlatform() override { g_main_loop_unref(loop_); }

  int run(std::function<void()> on_ready) override;
  void quit() override { g_main_loop_quit(loop_); }
  void run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) override;
  std::expected<std::unique_ptr<AppWindow>, std::string> make_window(
      const WindowSpec& spec) override {
    return std::make_unique<GtkAppWindow>(shell_, spec);
  }
  void post(std::function<void()> task) override;

  std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) override;
  void set_tray_tooltip(const TrayTooltip& tooltip) override {
    for (const auto& icon : tray_icons_) icon->set_tooltip(tooltip);
  }
  void refresh_tray_menu() override {
    for (const auto& icon : tray_icons_) icon->refresh_menu();
  }
  bool tray_hosted() const override {
    return std::ranges::any_of(tray_icons_, [](const auto& icon) { return icon->hosted(); });
  }
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir) override;
  // The desktop ends a session by ending its programs with SIGTERM, which
  // the launcher answers with the backend's stop as for any other exit.
  void set_session_end_reason(const std::string&) override {}
  void serve_open_requests(OpenRequests requests) override {
    // The bus sends the answer once the method returns.
    open_service_ = std::make_unique<OpenService>(
        shell_.manifest().identifier,
        [requests = std::move(requests)] { return requests.answer_then_open(); });
  }

 private:
  Shell& shell_;
  GMainLoop* loop_;
  std::unique_ptr<OpenService> open_service_;
  std::function<void()> on_ready_;
  std::vector<std::unique_ptr<StatusNotifierItem>> tray_icons_;  // held until the end
};

GtkAppWindow::GtkAppWindow(Shell& shell, const WindowSpec& spec) : AppWindow(shell, spec) {
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget_);
  gtk_window_set_title(window, std::string(spec.title).c_str());
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_accept_focus(window, spec.focus);
  gtk_window_set_focus_on_map(window, spec.focus);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_keep_below(window, spec.always_on_bottom);
  if (spec.visible_on_all_workspaces) gtk_window_stick(window);
  gtk_window_set_deletable(window, spec.closable);

  // The size is held by the content box, as the least the window can have:
  // a window that cannot be resized gets exactly its inner size in logical
  // pixels, one that can is never made smaller.
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(content_, spec.inner_width, spec.inner_height);
  gtk_container_add(GTK_CONTAINER(widget_), content_);
  gtk_widget_show(content_);

  g_signal_connect(widget_, "show", G_CALLBACK(on_show), this);
  g_signal_connect(widget_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     if (!static_cast<GtkAppWindow*>(self)->close_hides()) return FALSE;
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   this);

  gtk_widget_realize(widget_);
  announce_hints_before_map();
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
  if (spec.visible) gtk_widget_show(widget_);
}

GtkAppWindow::~GtkAppWindow() {
  if (widget_ != nullptr) {
    g_signal_handlers_disconnect_by_data(widget_, this);
    gtk_widget_destroy(widget_);
  }
}

// GTK tells the window manager about the skip-taskbar state and the size
// limits only when the window is mapped. A window that exists hidden should
// already say what it will be, so that pagers, window managers and tests see
// it before it is ever shown; GTK repeats the same hints when it maps it.
void GtkAppWindow::announce_hints_before_map() {
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  if (gdk_window == nullptr) return;
  if (spec().skip_taskbar) {
    GdkAtom state[] = {gdk_atom_intern_static_string("_NET_WM_STATE_SKIP_TASKBAR")};
    gdk_property_change(gdk_window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                        gdk_atom_intern_static_string("ATOM"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(state), 1);
  }
  GdkGeometry size{};
  size.min_width = spec().inner_width;
  size.min_height = spec().inner_height;
  int hints = GDK_HINT_MIN_SIZE;
  if (!spec().resizable) {
    size.max_width = spec().inner_width;
    size.max_height = spec().inner_height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gdk_window_set_geometry_hints(gdk_window, &size, static_cast<GdkWindowHints>(hints));

  // What the window manager offers on the frame and its menu. GTK itself
  // only takes the close away, for a window that cannot be closed.
  int functions = GDK_FUNC_MOVE;
  if (spec().resizable) functions |= GDK_FUNC_RESIZE;
  if (spec().minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (spec().maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (spec().closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

void GtkAppWindow::on_show(GtkWidget*, gpointer self) {
  // A failure is logged and shown in the window; the window stays usable.
  [[maybe_unused]] auto made = static_cast<GtkAppWindow*>(self)->prepare_web_view();
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkAppWindow*>(self);
  window->destroyed();
  window->widget_ = nullptr;
  window->content_ = nullptr;
}

std::expected<std::unique_ptr<PageView>, std::string> GtkAppWindow::make_web_view() {
  auto create = load_web_view_module(shell().manifest().product_name);
  if (!create) return std::unexpected(create.error());
  auto profile = shell().path().web_profile_dir();
  if (!profile) return std::unexpected(profile.error());
  auto cache = shell().path().web_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  // WebKit would make them itself, open to every account; the site data it
  // keeps there (the page's storage, cookies) is the user's alone.
  if (!spec().incognito) {
    for (const auto& [dir, what] : {std::pair{*profile, "profile"}, std::pair{*cache, "cache"}}) {
      if (auto made = os::make_private_dirs(dir); !made) {
        return std::unexpected(std::string("cannot create the web view's ") + what + " directory " +
                               os::path_text(dir) + ": " + os::os_error_text(made.error()));
      }
    }
  }

  WebViewConfig config;
  config.start_url = start_url();
  config.profile_dir = *profile;
  config.cache_dir = *cache;
  config.javascript = spec().javascript;
  config.zoom_hotkeys = spec().zoom_hotkeys;
  config.shell_handles_drops = spec().drag_drop;
  config.private_profile = spec().incognito;
#ifndef NDEBUG
  config.developer_extras = true;
#endif
  std::unique_ptr<PageView> view((*create)(GTK_CONTAINER(content_), config, *this));
  if (!view) return std::unexpected("the module could not create a web view");
  return view;
}

// The window says why it cannot show its page rather than staying blank.
void GtkAppWindow::show_failure(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_vexpand(label, TRUE);
  gtk_container_add(GTK_CONTAINER(content_), label);
  gtk_widget_show(label);
}

std::expected<void, std::string> GtkAppWindow::show_for_reading(int width, int height) {
  if (!alive()) return std::unexpected("the window has been closed");
  GtkWindow* window = GTK_WINDOW(widget_);
  if (!reading_size_given_) {
    gtk_window_resize(window, width, height);
    reading_size_given_ = true;
  } else {
    gtk_window_get_size(window, &width, &height);
  }
  if (!gtk_widget_get_visible(widget_)) {
    if (auto place = middle_of_pointer_screen(width, height)) {
      gtk_window_move(window, place->x, place->y);
    }
  }
  return show();
}

std::optional<GdkPoint> GtkAppWindow::middle_of_pointer_screen(int width, int height) const {
  GdkDisplay* display = gtk_widget_get_display(widget_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // A window larger than the screen keeps its title bar on it.
  return GdkPoint{area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2)};
}

std::expected<void, std::string> GtkAppWindow::show() {
  if (!alive()) return std::unexpected("the window has been closed");
  const guint32 time = focus_time();
#ifdef GDK_WINDOWING_X11
  // GTK tells the window manager the time a window is shown for only when
  // it makes the native window, which this one has had since it was made.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget_);
      time != GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdk_window)) {
    gdk_x11_window_set_user_time(gdk_window, time);
  }
#endif
  // The start that asked hands its token on: the window shown for it is
  // that start's window, as far as the desktop can tell.
  if (const char* startup_id = gtk::current_startup_id()) {
    gtk_window_set_startup_id(GTK_WINDOW(widget_), startup_id);
  }
  // Presenting also raises a window that is open behind others, and gives
  // it the focus when the window manager lets it have it.
  if (!gtk_widget_get_visible(widget_)) focus_when_mapped_ = time;
  gtk_window_present_with_time(GTK_WINDOW(widget_), time);
  return {};
}

// Some window managers (openbox) map a window that skips the taskbar without
// focusing it; asked once it is mapped, they give it the focus. Without a
// window manager there is nobody to ask.
gboolean GtkAppWindow::on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
  const guint32 time = std::exchange(static_cast<GtkAppWindow*>(self)->focus_when_mapped_, 0);
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (time != GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdk_window) &&
      gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk_window),
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
    gdk_window_focus(gdk_window, time);
  }
#else
  (void)widget;
  (void)time;
#endif
  return FALSE;
}

// Window managers give the focus to a window that asks with a time later
// than the user's last action in the window that has it. A user who asked
// for this window just now did so later than that: the click's time says
// so, and when the desktop gave none, the X server's time now stands for
// it. A window shown for no action of the user's asks with the time of the
// user's last action in the launcher, as GTK does, and may be refused.
guint32 GtkAppWindow::focus_time() const {
  const gtk::UserAction* action = gtk::current_user_action();
  if (action == nullptr) return GDK_CURRENT_TIME;
  if (action->time != 0) return action->time;
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget_); GDK_IS_X11_WINDOW(gdk_window)) {
    return gdk_x11_get_server_time(gdk_window);
  }
#endif
  return GDK_CURRENT_TIME;
}

std::expected<void, std::string> GtkAppWindow::set_title(std::string_view title) {
  if (!alive()) return std::unexpected("the window has been closed");
  gtk_window_set_title(GTK_WINDOW(widget_), std::string(title).c_str());
  return {};
}

int GtkPlatform::run(std::function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer shell) -> gboolean {
          static_cast<Shell*>(shell)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        &shell_);
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<GtkPlatform*>(self)->on_ready_();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  // The icons leave the panel now: the process ends without destroying the
  // platform, and their removal also sends what is still queued on the bus
  // (the reply to the menu click that asked for the exit, say).
  tray_icons_.clear();
  return 0;
}

void GtkPlatform::run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  GMainContext* context = g_main_loop_get_context(loop_);
  if (duration.count() <= 0) {
    // Bounded, in case some source is always ready.
    for (int dispatched = 0; dispatched < 64 && !done(); ++dispatched) {
      if (!g_main_context_iteration(context, FALSE)) break;
    }
    return;
  }
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(duration.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

void GtkPlatform::post(std::function<void()> task) {
  auto* heap_task = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap_task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<void, std::string> GtkPlatform::add_tray_icon(TrayIconSpec spec) {
  const AppManifest& manifest = shell_.manifest();
  TrayIdentity identity{std::string(manifest.identifier), std::string(manifest.product_name),
                        manifest.icon_width, manifest.icon_height, manifest.window_icon_rgba};
  auto item = StatusNotifierItem::create(identity, std::move(spec));
  if (!item) return std::unexpected(item.error());
  // Kept even when no panel took it yet: the one that starts later will.
  const std::string not_registered = (*item)->first_registration_error();
  tray_icons_.push_back(std::move(*item));
  if (!not_registered.empty()) return std::unexpected(not_registered);
  return {};
}

std::expected<void, std::string> GtkPlatform::open_url(const std::string& url) {
  GError* error = nullptr;
  // A browser opened for a start from the menu carries that start's token,
  // so that the desktop lets it come to the front.
  gtk::GObjectPtr<GAppLaunchContext> context;
  if (const char* startup_id = gtk::current_startup_id()) {
    context.reset(g_app_launch_context_new());
    g_app_launch_context_setenv(context.get(), "XDG_ACTIVATION_TOKEN", startup_id);
    g_app_launch_context_setenv(context.get(), "DESKTOP_STARTUP_ID", startup_id);
  }
  if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> GtkPlatform::open_folder(const std::filesystem::path& dir) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "not an absolute path";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  // The handler the desktop has for folders, as xdg-open would pick it.
  auto opened = open_url(uri);
  g_free(uri);
  return opened;
}

}  // namespace
}  // namespace gtk

std::expected<std::unique_ptr<Platform>, std::string> make_platform(Shell& shell) {
  const AppManifest& manifest = shell.manifest();
  // The windows are named after the application, as its desktop entry is
  // (the Wayland app id, and the X11 class, come from these): docks,
  // overviews and window lists then show the entry's name and icon for them.
  const std::string identifier(manifest.identifier);
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("failed to initialize GTK: cannot open the display");
  }
  gdk_set_program_class(identifier.c_str());
  if (manifest.window_icon_rgba.size() ==
      static_cast<std::size_t>(manifest.icon_width) * manifest.icon_height * 4) {
    // Static pixels, so the pixbuf needs no copy and no destroy function.
    gtk::GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
        manifest.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, manifest.icon_width,
        manifest.icon_height, manifest.icon_width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  return std::make_unique<gtk::GtkPlatform>(shell);
}

}  // namespace shell
