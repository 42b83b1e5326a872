// The window shell on Windows: Win32 windows and their message loop, and the
// tray icons in the notification area.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "os/log.h"
#include "os/win32.h"
#include "shell/app_window.h"
#include "shell/shell.h"
#include "shell/platform.h"
#include "shell/win32/dpi.h"
#include "shell/win32/open_request.h"
#include "shell/win32/tray_win32.h"
#include "shell/win32/webview_runtime.h"
#include "shell/win32/webview_win32.h"

namespace shell {
namespace win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"WendraServerWindow";
// The resource number of the application's icon; the system's own
// application icon has the same number, so a program without the resource
// (a test program) still shows an icon.
constexpr WORD kIconResource = 32512;
constexpr UINT kRunTasksMessage = WM_APP + 1;
// After WM_ENDSESSION the system gives a program about 5 seconds before it
// ends it: the backend's hurried stop (3 s of grace, the kill, its last
// lines) ends within this.
constexpr std::chrono::milliseconds kSessionEndLimit{4500};
// An icon the notification area refused (at logon it is often not there
// yet) is offered again every 2 s for a minute, besides on "TaskbarCreated".
constexpr UINT_PTR kTrayRetryTimer = 1;
constexpr UINT kTrayRetryInterval = 2000;
constexpr int kTrayRetries = 30;
// Applications start at shutdown level 0x280, so the order between the
// launcher and its backend would be unspecified; one above it is asked to
// end first, while the backend can still be stopped gracefully.
constexpr DWORD kShutdownLevel = 0x281;

HICON load_icon(int size) {
  HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                             IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr)
    icon =
        ::LoadImageW(nullptr, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, LR_SHARED);
  return static_cast<HICON>(icon);
}

// Registers a window class whose procedure hands every message to the
// object given at creation (T::handle).
template <class T>
std::expected<void, std::string> register_class(const wchar_t* name) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<T*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  };
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.hIcon = load_icon(::GetSystemMetrics(SM_CXICON));
  window_class.hIconSm = load_icon(::GetSystemMetrics(SM_CXSMICON));
  window_class.lpszClassName = name;
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected("cannot register the window class: " +
                           os::os_error_text(static_cast<int>(::GetLastError())));
  }
  return {};
}

class Win32Window final : public AppWindow {
 public:
  Win32Window(Shell& shell, const WindowSpec& spec) : AppWindow(shell, spec) {}
  ~Win32Window() override;

  // Creates the native window, hidden unless the manifest says otherwise.
  std::expected<void, std::string> create();
  bool alive() const override { return hwnd_ != nullptr; }
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  std::string title() const override;
  bool is_visible() const override { return alive() && ::IsWindowVisible(hwnd_); }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> show_for_reading(int width, int height) override;
  std::expected<void, std::string> set_title(std::string_view title) override;

 private:
  DWORD style() const;
  DWORD ex_style() const;
  void fit_client_area(UINT dpi);
  // The outer size of a window whose client area is this many logical
  // pixels at `dpi`.
  SIZE frame_size(int inner_width, int inner_height, UINT dpi) const;
  // The web view, made by make_web_view().
  EdgeWebView* edge() const { return static_cast<EdgeWebView*>(web_view()); }
  std::expected<std::unique_ptr<PageView>, std::string> make_web_view() override;
  void show_failure(const std::string& text) override;

  HWND hwnd_ = nullptr;     // destroyed with this object, or by the user
  HWND message_ = nullptr;  // a child of hwnd_
  bool reading_size_given_ = false;
};

class Win32Platform final : public Platform {
 public:
  explicit Win32Platform(Shell& shell) : shell_(shell) {}
  ~Win32Platform() override;

  std::expected<void, std::string> init();
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  int run(std::function<void()> on_ready) override;
  void quit() override { ::PostQuitMessage(0); }
  void run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) override;
  std::expected<std::unique_ptr<AppWindow>, std::string> make_window(
      const WindowSpec& spec) override;
  void post(std::function<void()> task) override;
  std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) override;
  void set_tray_tooltip(const TrayTooltip& tooltip) override {
    for (const auto& icon : tray_icons_) icon->set_tooltip(tooltip);
  }
  // The menu is made anew, with its check items asked, each time it shows.
  void refresh_tray_menu() override {}
  // The taskbar's notification area is always there; Explorer restarting is
  // handled by adding the icons again.
  bool tray_hosted() const override { return true; }
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir) override;
  void serve_open_requests(OpenRequests requests) override;
  void set_session_end_reason(const std::string& reason) override;

 private:
  // The system's "open" of a URL or a file, without its own error dialog.
  static std::expected<void, std::string> shell_open(const wchar_t* address);
  void run_tasks();
  void end_session();
  // Offers the icons the notification area does not show yet; keeps the
  // retry timer running while there are any and tries are left.
  void add_missing_icons();

  Shell& shell_;
  // Hidden and never shown: it runs posted tasks, owns the tray icons and
  // hears Explorer's "TaskbarCreated" (which only top-level windows get).
  HWND messages_ = nullptr;
  UINT taskbar_created_ = 0;
  UINT open_request_ = 0;
  OpenRequests open_requests_;
  HICON tray_image_ = nullptr;
  HICON notification_image_ = nullptr;  // the size of a large icon
  std::mutex tasks_lock_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::unique_ptr<NotifyIcon>> tray_icons_;  // held until the loop ends
  int tray_retries_left_ = 0;
  std::wstring session_end_reason_;  // empty: none registered
  bool session_end_reason_failed_ = false;
  bool ending_session_ = false;
};

Win32Window::~Win32Window() {
  // The web view goes while its parent still exists.
  close_web_view();
  if (hwnd_ != nullptr) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
}

DWORD Win32Window::style() const {
  DWORD style = spec().decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP;
  if (spec().resizable) style |= WS_THICKFRAME;
  if (spec().minimizable) style |= WS_MINIMIZEBOX;
  if (spec().maximizable) style |= WS_MAXIMIZEBOX;
  return style | WS_CLIPCHILDREN;
}

DWORD Win32Window::ex_style() const {
  // A tool window gets no taskbar button.
  DWORD style = spec().skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (spec().always_on_top) style |= WS_EX_TOPMOST;
  return style;
}

std::expected<void, std::string> Win32Window::create() {
  hwnd_ = ::CreateWindowExW(ex_style(), kWindowClass, os::to_wide(spec().title).c_str(), style(),
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                            nullptr, ::GetModuleHandleW(nullptr), this);
  if (hwnd_ == nullptr) {
    return std::unexpected("cannot create window " + std::string(spec().label) + ": " +
                           os::os_error_text(static_cast<int>(::GetLastError())));
  }
  // Set on the window too: Wine, for one, tells the desktop about a window's
  // icon only from these, and the task switcher asks the window for them.
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, ::GetClassLongPtrW(hwnd_, GCLP_HICON));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, ::GetClassLongPtrW(hwnd_, GCLP_HICONSM));
  if (!spec().closable) {
    ::EnableMenuItem(::GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  // The system places the window; only its size is the manifest's, in
  // logical pixels at the DPI of the monitor it landed on.
  fit_client_area(dpi_for_window(hwnd_));
  if (spec().maximized) {
    ::ShowWindow(hwnd_, SW_MAXIMIZE);
    [[maybe_unused]] auto made = prepare_web_view();
  }
  if (spec().visible) {
    if (auto shown = show(); !shown) return shown;
  }
  return {};
}

void Win32Window::fit_client_area(UINT dpi) {
  const SIZE frame = frame_size(spec().inner_width, spec().inner_height, dpi);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.cx, frame.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

SIZE Win32Window::frame_size(int inner_width, int inner_height, UINT dpi) const {
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  RECT frame{0, 0, ::MulDiv(inner_width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             ::MulDiv(inner_height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  adjust_window_rect_for_dpi(&frame, style(), ex_style(), dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

LRESULT Win32Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window where it was on screen.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO:
      if (spec().resizable) {
        // The manifest's size is the smallest the page is laid out for.
        const SIZE least =
            frame_size(spec().inner_width, spec().inner_height, dpi_for_window(hwnd));
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = {least.cx, least.cy};
        return 0;
      }
      break;
    case WM_SIZE:
      if (message_ != nullptr) {
        ::MoveWindow(message_, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      }
      if (EdgeWebView* view = edge()) {
        // A minimized window's page need not be drawn.
        view->set_visible(wparam != SIZE_MINIMIZED && ::IsWindowVisible(hwnd));
        if (wparam != SIZE_MINIMIZED) view->set_bounds({0, 0, LOWORD(lparam), HIWORD(lparam)});
      }
      break;
    case WM_MOVE:
      if (EdgeWebView* view = edge()) view->parent_moved();
      break;
    case WM_SETFOCUS:
      if (EdgeWebView* view = edge()) view->take_focus();
      break;
    case WM_SHOWWINDOW:
      if (wparam) [[maybe_unused]]
        auto made = prepare_web_view();
      if (EdgeWebView* view = edge()) view->set_visible(wparam != FALSE);
      break;
    case WM_CLOSE:
      if (!spec().closable) return 0;
      if (close_hides()) {
        ::ShowWindow(hwnd, SW_HIDE);
        return 0;
      }
      break;
    // The web view is closed while its parent still exists.
    case WM_DESTROY:
      destroyed();
      break;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      message_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

std::string Win32Window::title() const {
  if (!alive()) return {};
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd_)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
  return os::from_wide(text);
}

std::expected<void, std::string> Win32Window::show() {
  if (!alive()) return std::unexpected("the window has been closed");
  // A minimized window stays minimized through SW_SHOW, and a tool window
  // has no taskbar button to bring it back with: it is restored instead.
  // The first show of the process may also take its mode from how the
  // program was started (a shortcut set to "Minimized").
  ::ShowWindow(hwnd_, spec().focus ? SW_SHOW : SW_SHOWNA);
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, spec().focus ? SW_RESTORE : SW_SHOWNOACTIVATE);
  if (spec().focus) ::SetForegroundWindow(hwnd_);
  // WM_SHOWWINDOW, where the web view is made too, is not sent for every
  // way a window becomes visible.
  [[maybe_unused]] auto made = prepare_web_view();
  return {};
}

std::expected<void, std::string> Win32Window::show_for_reading(int width, int height) {
  if (!alive()) return std::unexpected("the window has been closed");
  // A minimized window is brought back where it was by show().
  if (::IsIconic(hwnd_)) return show();
  RECT now{};
  ::GetWindowRect(hwnd_, &now);
  SIZE frame{now.right - now.left, now.bottom - now.top};
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (!reading_size_given_) {
    frame = frame_size(width, height, dpi_for_window(hwnd_));
    reading_size_given_ = true;
  } else {
    flags |= SWP_NOSIZE;
  }
  POINT place{now.left, now.top};
  if (!::IsWindowVisible(hwnd_)) {
    POINT cursor{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetCursorPos(&cursor) &&
        ::GetMonitorInfoW(::MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) {
      const RECT& work = monitor.rcWork;
      // A window larger than the screen keeps its title bar on it.
      place = {work.left + std::max(0L, (work.right - work.left - frame.cx) / 2),
               work.top + std::max(0L, (work.bottom - work.top - frame.cy) / 2)};
    }
  } else {
    flags |= SWP_NOMOVE;
  }
  // On another monitor's DPI the system then scales the window to it
  // (WM_DPICHANGED).
  ::SetWindowPos(hwnd_, nullptr, place.x, place.y, frame.cx, frame.cy, flags);
  return show();
}

std::expected<void, std::string> Win32Window::set_title(std::string_view title) {
  if (!alive()) return std::unexpected("the window has been closed");
  if (!::SetWindowTextW(hwnd_, os::to_wide(title).c_str())) {
    return std::unexpected(os::os_error_text(static_cast<int>(::GetLastError())));
  }
  return {};
}

std::expected<std::unique_ptr<PageView>, std::string> Win32Window::make_web_view() {
  auto profile = shell().path().web_profile_dir();
  if (!profile) return std::unexpected(profile.error());
  EdgeConfig config;
  config.start_url = start_url();
  config.user_data_dir = *profile;
  config.javascript = spec().javascript;
  config.zoom_hotkeys = spec().zoom_hotkeys;
  config.autofill = spec().autofill;
  config.browser_extensions = spec().browser_extensions;
  config.shell_handles_drops = spec().drag_drop;
  config.private_profile = spec().incognito;
#ifdef NDEBUG
  config.developer_tools = false;
#else
  config.developer_tools = true;
#endif
  auto made = EdgeWebView::create(hwnd_, std::move(config), *this);
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<PageView>(std::move(*made));
}

// The window says why it cannot show its page in a plain native text rather
// than staying blank. The web view object stays until the window goes: this
// may run inside one of its calls.
void Win32Window::show_failure(const std::string& text) {
  if (EdgeWebView* view = edge()) view->set_visible(false);
  RECT client{};
  ::GetClientRect(hwnd_, &client);
  message_ = ::CreateWindowExW(0, L"STATIC", os::to_wide(text).c_str(),
                               WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, client.right, client.bottom,
                               hwnd_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (message_ != nullptr) {
    ::SendMessageW(message_, WM_SETFONT,
                   reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  }
}

Win32Platform::~Win32Platform() {
  tray_icons_.clear();
  if (messages_ != nullptr) {
    ::SetWindowLongPtrW(messages_, GWLP_USERDATA, 0);
    ::DestroyWindow(messages_);
  }
  if (tray_image_ != nullptr) ::DestroyIcon(tray_image_);
  if (notification_image_ != nullptr) ::DestroyIcon(notification_image_);
}

std::expected<void, std::string> Win32Platform::init() {
  if (auto registered = register_class<Win32Window>(kWindowClass); !registered) return registered;
  if (auto registered = register_class<Win32Platform>(kMessageWindowClass); !registered) {
    return registered;
  }
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  messages_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kMessageWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (messages_ == nullptr) {
    return std::unexpected("cannot create the message window: " +
                           os::os_error_text(static_cast<int>(::GetLastError())));
  }
  // Run elevated, the launcher would not hear Explorer (which is not) say
  // "TaskbarCreated", nor the installer ask it to close: the message filter
  // lets those two messages through.
  ::ChangeWindowMessageFilterEx(messages_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  ::ChangeWindowMessageFilterEx(messages_, WM_CLOSE, MSGFLT_ALLOW, nullptr);
  tray_image_ = load_icon(::GetSystemMetrics(SM_CXSMICON));
  notification_image_ = load_icon(::GetSystemMetrics(SM_CXICON));
  return {};
}

LRESULT Win32Platform::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasksMessage) {
    run_tasks();
    return 0;
  }
  if (message == kTrayCallbackMessage) {
    // The time of the click: a sent notification has none of its own, and
    // GetMessageTime would give the last posted message's.
    const LONG time = (::InSendMessageEx(nullptr) & ISMEX_SEND) != 0
                          ? static_cast<LONG>(::GetTickCount64())
                          : ::GetMessageTime();
    for (const auto& icon : tray_icons_) {
      if (icon->on_callback(wparam, lparam, time)) break;
    }
    return 0;
  }
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    for (const auto& icon : tray_icons_) icon->add_again();
    add_missing_icons();
    return 0;
  }
  if (open_request_ != 0 && message == open_request_) {
    // The asking start waits in SendMessageTimeout: it has its answer
    // before anything is opened. Opening a browser may go through COM, and
    // an outgoing call while answering another process's sent message
    // fails (RPC_E_CANTCALLOUT_ININPUTSYNCCALL); a slow opening would also
    // make the start report that nobody answered.
    const auto answer = static_cast<LRESULT>(open_requests_.answer());
    if ((::InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_REPLIED)) == ISMEX_SEND) {
      ::ReplyMessage(answer);
    }
    open_requests_.open();
    return answer;
  }
  switch (message) {
    case WM_TIMER:
      if (wparam == kTrayRetryTimer) {
        --tray_retries_left_;
        add_missing_icons();
        return 0;
      }
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    // What "End task" and taskkill send a program without a visible window.
    case WM_CLOSE:
      shell_.request_exit();
      return 0;
    // The notification area's icons are drawn at the new DPI too.
    case WM_DPICHANGED: {
      HICON image = load_icon(small_icon_size(LOWORD(wparam)));
      if (image == nullptr) return 0;
      for (const auto& icon : tray_icons_) icon->set_image(image);
      if (tray_image_ != nullptr) ::DestroyIcon(tray_image_);
      tray_image_ = image;
      return 0;
    }
    // Answered at once: the stop comes with WM_ENDSESSION, if the session
    // does end. The reason registered while a backend runs is what the
    // system shows meanwhile.
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) end_session();
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// The session may end, and the process with it, as soon as every program
// has returned from WM_ENDSESSION: a posted exit request would never run,
// and the backend would die with the job, whatever it was writing. So the
// backend is stopped here, within the few seconds the system allows.
void Win32Platform::end_session() {
  ending_session_ = true;
  shell_.finish_before_session_end(kSessionEndLimit);
  // The log file's writer empties its buffer every second, and the lines
  // written while the backend stopped would otherwise wait for the exit,
  // after this returns: the system may end the process before.
  shell_.log().logger().finish();
}

void Win32Platform::set_session_end_reason(const std::string& reason) {
  // Kept while the session ends: the stop that runs then takes the backend
  // out of the state before it has ended.
  if (ending_session_) return;
  const std::wstring wanted = os::to_wide(reason);
  if (wanted == session_end_reason_) return;
  if (wanted.empty()) {
    ::ShutdownBlockReasonDestroy(messages_);
  } else if (!::ShutdownBlockReasonCreate(messages_, wanted.c_str())) {
    // Said once: the next change would fail the same way (Wine has no
    // such call).
    if (!session_end_reason_failed_) {
      shell_.log().err("cannot tell Windows why a logoff must wait: " +
                       os::os_error_text(static_cast<int>(::GetLastError())));
    }
    session_end_reason_failed_ = true;
    return;
  }
  session_end_reason_ = wanted;
}

void Win32Platform::add_missing_icons() {
  bool missing = false;
  for (const auto& icon : tray_icons_) {
    if (!icon->added() && !icon->add_again()) missing = true;
  }
  if (missing && tray_retries_left_ > 0) {
    ::SetTimer(messages_, kTrayRetryTimer, kTrayRetryInterval, nullptr);
  } else {
    ::KillTimer(messages_, kTrayRetryTimer);
  }
}

void Win32Platform::run_tasks() {
  std::deque<std::function<void()>> batch;
  {
    const std::lock_guard guard(tasks_lock_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

int Win32Platform::run(std::function<void()> on_ready) {
  post(std::move(on_ready));
  MSG message{};
  int status = 0;
  for (;;) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      status = static_cast<int>(message.wParam);
      break;
    }
    if (got == -1) {
      status = 1;
      break;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  // The icons leave the notification area now: the process ends without
  // destroying the platform.
  tray_icons_.clear();
  return status;
}

void Win32Platform::run_for(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    MSG message{};
    while (!done() && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // The loop of run() ends on it, once this task has returned.
        ::PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (done() || left.count() <= 0) return;
    // Messages sent from other threads and processes (the session's end
    // among them) are handled inside the wait as well.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
  }
}

std::expected<std::unique_ptr<AppWindow>, std::string> Win32Platform::make_window(
    const WindowSpec& spec) {
  auto window = std::make_unique<Win32Window>(shell_, spec);
  if (auto created = window->create(); !created) return std::unexpected(created.error());
  return window;
}

void Win32Platform::post(std::function<void()> task) {
  bool first;
  {
    const std::lock_guard guard(tasks_lock_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // One message wakes the loop for every task queued before it runs, so a
  // busy poster cannot fill the thread's message queue.
  if (first) ::PostMessageW(messages_, kRunTasksMessage, 0, 0);
}

std::expected<void, std::string> Win32Platform::add_tray_icon(TrayIconSpec spec) {
  const UINT id = static_cast<UINT>(tray_icons_.size()) + 1;
  std::string refused;
  tray_icons_.push_back(NotifyIcon::create(messages_, id, tray_image_, std::move(spec), &refused));
  tray_icons_.back()->set_notification_image(notification_image_);
  // At logon the notification area is often not ready yet: the icon is
  // kept and offered again, so it is there for the session all the same.
  if (!tray_icons_.back()->added()) {
    shell_.log().err(refused + "; it is offered again while the notification area starts");
    tray_retries_left_ = kTrayRetries;
    add_missing_icons();
  }
  return {};
}

std::expected<void, std::string> Win32Platform::open_url(const std::string& url) {
  return shell_open(os::to_wide(url).c_str());
}

std::expected<void, std::string> Win32Platform::open_folder(const std::filesystem::path& dir) {
  // The path as it is, not through UTF-8: no name the file system holds is
  // lost on the way.
  return shell_open(dir.c_str());
}

std::expected<void, std::string> Win32Platform::shell_open(const wchar_t* address) {
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // No UI: the caller reports the failure, with the system's own text.
  request.fMask = SEE_MASK_FLAG_NO_UI;
  request.lpVerb = L"open";
  request.lpFile = address;
  request.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&request)) {
    return std::unexpected(os::os_error_text(static_cast<int>(::GetLastError())));
  }
  return {};
}

void Win32Platform::serve_open_requests(OpenRequests requests) {
  open_requests_ = std::move(requests);
  open_request_ = open_request_message(shell_.manifest().identifier);
}

}  // namespace
}  // namespace win32

std::expected<std::unique_ptr<Platform>, std::string> make_platform(Shell& shell) {
  // The web view renders every window: without its runtime no window could
  // show anything, so the user is told and nothing starts.
  // Sizes are given in logical pixels and scaled by the shell itself, at the
  // DPI of each monitor, rather than stretched as a bitmap by the system.
  win32::make_process_dpi_aware();
  // ShellExecuteW may hand the address to a handler that needs COM on the
  // calling thread; the main thread keeps it for the process's life.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ::SetProcessShutdownParameters(win32::kShutdownLevel, 0);
  if (!win32::webview_runtime_installed()) {
    // After the two above: the dialog is drawn at the monitor's DPI, and
    // its link opens the address through the shell.
    win32::show_missing_runtime_dialog();
    return std::unexpected(win32::kMissingRuntimeError);
  }
  auto platform = std::make_unique<win32::Win32Platform>(shell);
  if (auto ready = platform->init(); !ready) return std::unexpected(ready.error());
  return platform;
}

}  // namespace shell
