#include "shell/win32/webview_win32.h"

#include <objbase.h>
#include <objidl.h>

#include <WebView2.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <deque>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/log.h"
#include "os/paths.h"
#include "os/private_dirs.h"
#include "os/win32.h"
#include "shell/page_bridge_script.h"
#include "shell/web_messages.h"
#include "shell/win32/com.h"

namespace shell::win32 {
namespace {

constexpr wchar_t kLoaderFile[] = L"WebView2Loader.dll";
// How often a web view is made again after the runtime's browser process
// ended, before the window says it is unavailable: a runtime that keeps
// crashing is not restarted for ever.
constexpr int kMostRemakes = 3;

// The page's channel (shell/page_bridge_script.h): the runtime's message
// channel, which tells the shell which document posted a message, so the
// page never says where it comes from.
constexpr char kPageChannel[] = R"JS(() => {
    const webview = window.chrome && window.chrome.webview;
    return webview && {
      listen: (take) => webview.addEventListener('message', (event) => take(event.data)),
      send: (text) => webview.postMessage(text),
    };
  })JS";

// --- Objects of ours that the runtime calls --------------------------------

// The registration of the local origin's scheme: with an authority
// ("kivo://localhost/..."), and as secure as https, like the pages of the
// Linux shell. No other origin may request its pages.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration, RefCounted {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2CustomSchemeRegistration) {
      *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
      add_ref();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = co_copy(name_);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // The page's own POST requests carry an Origin header, which the runtime
  // lets through only for the origins listed here: the scheme's own one.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = static_cast<LPWSTR*>(::CoTaskMemAlloc(sizeof(LPWSTR)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    (*origins)[0] = co_copy(os::to_wide(kLocalOrigin));
    if ((*origins)[0] == nullptr) {
      ::CoTaskMemFree(*origins);
      *origins = nullptr;
      return E_OUTOFMEMORY;
    }
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    *has = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
};

// The environment's options, read by the loader and the runtime: the SDK's
// own implementation needs WRL, which this compiler does not have.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 public ICoreWebView2EnvironmentOptions6,
                                 RefCounted {
 public:
  explicit EnvironmentOptions(bool extensions) : extensions_(extensions) {
    *scheme_.put() = new SchemeRegistration(os::to_wide(kLocalScheme));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2EnvironmentOptions) {
      *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (iid == IID_ICoreWebView2EnvironmentOptions4) {
      *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else if (iid == IID_ICoreWebView2EnvironmentOptions6) {
      *object = static_cast<ICoreWebView2EnvironmentOptions6*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // The oldest runtime the launcher works with; the loader picks a runtime
  // compatible with it.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(os::to_wide(kMinimumRuntimeVersion), value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  // The caller owns the array and the references in it.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    auto* array = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    array[0] = scheme_.get();
    array[0]->AddRef();
    *count = 1;
    *registrations = array;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* value) override {
    *value = extensions_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL) override { return E_NOTIMPL; }

 private:
  static HRESULT copy_out(std::wstring_view text, LPWSTR* value) {
    *value = co_copy(text);
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  bool extensions_;
  ComRef<ICoreWebView2CustomSchemeRegistration> scheme_;
};

// The runtime reads a response's body from a stream of its own, over a copy
// of the bytes; nothing when memory runs out. Never called for an empty
// body: a moveable block of no bytes is made discarded, which the stream
// may refuse.
ComRef<IStream> memory_stream(const std::string& bytes) {
  ComRef<IStream> stream;
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (memory == nullptr) return stream;
  std::memcpy(::GlobalLock(memory), bytes.data(), bytes.size());
  ::GlobalUnlock(memory);
  if (FAILED(::CreateStreamOnHGlobal(memory, TRUE, stream.put()))) {
    ::GlobalFree(memory);
    return {};
  }
  ULARGE_INTEGER size;
  size.QuadPart = bytes.size();
  stream->SetSize(size);
  return stream;
}

// --- The loader -------------------------------------------------------------

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader from the executable's own directory, and from nowhere else:
// no search path, so a DLL of the same name planted in the working
// directory or on PATH is never picked up. Loaded once, for the process's
// life, since the runtime's objects outlive any one web view.
std::expected<CreateEnvironmentFn, std::string> environment_factory() {
  static std::expected<CreateEnvironmentFn, std::string> factory =
      []() -> std::expected<CreateEnvironmentFn, std::string> {
    auto executable = os::executable_path();
    if (!executable) return std::unexpected(executable.error());
    const std::filesystem::path file = executable->parent_path() / kLoaderFile;
    const HMODULE loader = ::LoadLibraryExW(
        file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) {
      return std::unexpected("cannot load " + os::from_wide(file.native()) + ": " +
                             os::os_error_text(static_cast<int>(::GetLastError())));
    }
    auto* create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
      return std::unexpected(os::from_wide(file.native()) +
                             " is not the WebView2 loader: it has no environment factory");
    }
    return create;
  }();
  return factory;
}

// --- The web view -----------------------------------------------------------

class Edge final : public EdgeWebView {
 public:
  Edge(HWND parent, EdgeConfig config, PageHost& host)
      : parent_(parent), config_(std::move(config)), host_(host) {
    ::GetClientRect(parent_, &bounds_);
  }
  ~Edge() override;

  std::expected<void, std::string> start(CreateEnvironmentFn create);

  void set_bounds(RECT bounds) override {
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }
  void set_visible(bool visible) override {
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void parent_moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void take_focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  void navigate(std::string_view url) override;
  void evaluate(std::string function_body,
                std::function<void(bool ok, std::string text)> done) override;

 private:
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void apply_settings();
  void add_handlers();
  void on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  // Lets go of the web view and its controller: their handlers removed,
  // the controller closed, completions still to come ignored.
  void release();
  void post_reply(const std::string& origin, const std::string& reply);
  void fail(const std::string& error);
  // Runs `call` now when the web view is there, else once it is; `cancel`
  // gets the error instead when it never will be.
  void when_ready(std::function<void()> call,
                  std::function<void(const std::string&)> cancel = nullptr);

  HWND parent_;
  EdgeConfig config_;
  PageHost& host_;
  RECT bounds_{};
  bool visible_ = true;
  bool failed_ = false;
  // Every completion checks that this object still exists: the runtime may
  // call one after the window has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  CreateEnvironmentFn create_ = nullptr;
  // Made again after the runtime's browser process ended, this many times
  // at most; a renderer reported unresponsive once, and not heard from
  // since.
  int remade_ = 0;
  bool unresponsive_ = false;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> web_view_;
  EventRegistrationToken resource_token_{}, message_token_{}, failure_token_{}, navigation_token_{},
      frame_navigation_token_{}, new_window_token_{};
  std::string asked_for_;  // the shell's navigation under way, until it starts
  bool ready_ = false;
  struct Waiting {
    std::function<void()> call;
    std::function<void(const std::string&)> cancel;
  };
  std::deque<Waiting> waiting_;
};

std::expected<void, std::string> Edge::start(CreateEnvironmentFn create) {
  create_ = create;
  if (auto made = os::make_private_dirs(config_.user_data_dir); !made) {
    return std::unexpected("cannot create the web view's profile directory " +
                           os::from_wide(config_.user_data_dir.native()) + ": " +
                           os::os_error_text(made.error()));
  }
  ComRef<ICoreWebView2EnvironmentOptions> options;
  *options.put() = new EnvironmentOptions(config_.browser_extensions);
  std::weak_ptr<bool> alive = alive_;
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this, alive](HRESULT result, ICoreWebView2Environment* environment) {
        return alive.expired() ? S_OK : on_environment(result, environment);
      });
  const HRESULT result =
      create(nullptr, config_.user_data_dir.c_str(), options.get(), handler.get());
  if (FAILED(result)) {
    return std::unexpected("the WebView2 runtime cannot be started: " + hresult_text(result));
  }
  return {};
}

HRESULT Edge::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    fail("the WebView2 runtime cannot be started: " +
         hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  environment_ = ComRef<ICoreWebView2Environment>::share(environment);
  CoString version;
  environment_->get_BrowserVersionString(version.put());
  if (!runtime_version_at_least(version.utf8(), kMinimumRuntimeVersion)) {
    fail("the WebView2 runtime is version " + version.utf8() + "; Wendra Server needs version " +
         kMinimumRuntimeVersion + " or later: update Microsoft Edge WebView2");
    return S_OK;
  }

  std::weak_ptr<bool> alive = alive_;
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this, alive](HRESULT result, ICoreWebView2Controller* controller) {
        return alive.expired() ? S_OK : on_controller(result, controller);
      });
  HRESULT created = E_NOINTERFACE;
  // The private-profile flag exists from the controller options on.
  if (auto with_options =
          environment_.query<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10)) {
    ComRef<ICoreWebView2ControllerOptions> options;
    if (SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(options.put())) && options) {
      options->put_IsInPrivateModeEnabled(config_.private_profile ? TRUE : FALSE);
      created = with_options->CreateCoreWebView2ControllerWithOptions(parent_, options.get(),
                                                                      handler.get());
    }
  }
  if (created == E_NOINTERFACE && !config_.private_profile) {
    created = environment_->CreateCoreWebView2Controller(parent_, handler.get());
  }
  if (FAILED(created)) fail("the web view cannot be created: " + hresult_text(created));
  return S_OK;
}

HRESULT Edge::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    fail("the web view cannot be created: " + hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller_ = ComRef<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller_->get_CoreWebView2(web_view_.put())) || !web_view_) {
    fail("the web view cannot be created: the controller has no web view");
    return S_OK;
  }
  controller_->put_Bounds(bounds_);
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);
  // The window took the focus before the page existed to pass it on to.
  if (::GetFocus() == parent_) take_focus();
  apply_settings();
  add_handlers();

  // The bridge's script goes in before the first page is asked for, so
  // that it runs in every document from the very first one.
  std::weak_ptr<bool> alive = alive_;
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [this, alive](HRESULT result, LPCWSTR) {
        if (alive.expired()) return S_OK;
        if (FAILED(result)) {
          fail("the web view refused the bridge's script: " + hresult_text(result));
          return S_OK;
        }
        ready_ = true;
        web_view_->Navigate(os::to_wide(config_.start_url).c_str());
        while (!waiting_.empty() && ready_) {
          auto waiting = std::move(waiting_.front());
          waiting_.pop_front();
          waiting.call();
        }
        return S_OK;
      });
  const HRESULT adding = web_view_->AddScriptToExecuteOnDocumentCreated(
      os::to_wide(page_bridge_script(kPageChannel)).c_str(), added.get());
  if (FAILED(adding)) fail("the web view refused the bridge's script: " + hresult_text(adding));
  return S_OK;
}

void Edge::apply_settings() {
  ComRef<ICoreWebView2Settings> settings;
  if (FAILED(web_view_->get_Settings(settings.put())) || !settings) return;
  settings->put_IsScriptEnabled(config_.javascript ? TRUE : FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_IsZoomControlEnabled(config_.zoom_hotkeys ? TRUE : FALSE);
  settings->put_AreDevToolsEnabled(config_.developer_tools ? TRUE : FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  // The browser's own keys (reload, find, print, history...) would make the
  // window act like a browser tab; the page's keys still work.
  if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    keys->put_AreBrowserAcceleratorKeysEnabled(config_.developer_tools ? TRUE : FALSE);
  }
  // Form autofill as the manifest says; saved passwords are another matter,
  // left off as the runtime has them.
  if (auto autofill = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    autofill->put_IsGeneralAutofillEnabled(config_.autofill ? TRUE : FALSE);
    autofill->put_IsPasswordAutosaveEnabled(FALSE);
  }
  // Dropped files are the shell's: the web view would otherwise open a
  // dropped file in place of the page.
  if (auto drops = controller_.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
    drops->put_AllowExternalDrop(config_.shell_handles_drops ? FALSE : TRUE);
  }
}

void Edge::add_handlers() {
  std::weak_ptr<bool> alive = alive_;
  const std::wstring filter = os::to_wide(std::string(kLocalOrigin) + "/*");
  web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web_view_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this, alive](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (!alive.expired() && args != nullptr) on_resource_requested(args);
            return S_OK;
          })
          .get(),
      &resource_token_);
  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this, alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (!alive.expired() && args != nullptr) on_message(args);
            return S_OK;
          })
          .get(),
      &message_token_);
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (!alive.expired() && args != nullptr) on_process_failed(args);
            return S_OK;
          })
          .get(),
      &failure_token_);

  // The page never leaves its local origin, and opens no window: its log
  // shows what a backend wrote, and a page elsewhere would hold the
  // window's place (and what the user types into it). Only the shell's own
  // navigation goes elsewhere.
  auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this, alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (!alive.expired() && args != nullptr) on_navigation_starting(args);
        return S_OK;
      });
  web_view_->add_NavigationStarting(navigation.get(), &navigation_token_);
  web_view_->add_FrameNavigationStarting(navigation.get(), &frame_navigation_token_);
  web_view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Handled without a window of the host's: none opens.
            if (args != nullptr) args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &new_window_token_);
}

void Edge::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  if (FAILED(args->get_Uri(uri.put()))) {
    args->put_Cancel(TRUE);
    return;
  }
  const std::string target = uri.utf8();
  // The runtime gives the address as it will load it: with the path an
  // address of a bare host takes.
  if (!asked_for_.empty() && (target == asked_for_ || target == asked_for_ + "/")) {
    asked_for_.clear();
    return;
  }
  if (!local_path_of(target)) args->put_Cancel(TRUE);
}

void Edge::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    // The browser process gone takes the web view with it: only a new one,
    // in a new environment, shows the page again.
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      if (++remade_ > kMostRemakes) {
        fail("the WebView2 runtime's browser process has ended " + std::to_string(remade_) +
             " times");
        return;
      }
      release();
      if (auto started = start(create_); !started) fail(started.error());
      return;
    // A page's renderer that died is made again by a reload.
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      unresponsive_ = false;
      web_view_->Reload();
      return;
    // The runtime says so again while the renderer stays unresponsive; one
    // busy for a moment (a flood of log lines) is not reloaded, which would
    // lose what the page shows.
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      if (std::exchange(unresponsive_, true)) {
        unresponsive_ = false;
        web_view_->Reload();
      }
      return;
    default:
      return;
  }
}

void Edge::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) {
    return;
  }
  const auto path = local_path_of(uri.utf8());
  const LocalResponse answer = path ? host_.answer(*path) : LocalResponse{};

  ComRef<ICoreWebView2WebResourceResponse> response;
  // An empty body (the 404) is no content at all.
  ComRef<IStream> body;
  if (!answer.body.empty()) body = memory_stream(answer.body);
  if (!answer.body.empty() && !body) {
    // A page without its file fails visibly, rather than waiting forever.
    environment_->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"",
                                            response.put());
  } else {
    const bool found = answer.status == 200;
    std::wstring headers;
    if (found) headers = L"Content-Type: " + os::to_wide(answer.content_type) + L"\r\n";
    const std::string policy = answer.policy.empty() ? kNoPolicyOfItsOwn : answer.policy;
    headers +=
        L"Content-Security-Policy: " + os::to_wide(policy) + L"\r\nX-Content-Type-Options: nosniff";
    environment_->CreateWebResourceResponse(body.get(), answer.status, found ? L"OK" : L"Not Found",
                                            headers.c_str(), response.put());
  }
  if (response) args->put_Response(response.get());
}

void Edge::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // The document's address as the runtime knows it; the message cannot
  // change it.
  CoString source, text;
  if (FAILED(args->get_Source(source.put())) || FAILED(args->TryGetWebMessageAsString(text.put())))
    return;
  const std::string origin = origin_of(source.utf8());
  // Its renderer answers.
  unresponsive_ = false;
  std::weak_ptr<bool> alive = alive_;
  host_.invoke(source.utf8(), text.utf8(), [this, alive, origin](std::string reply) {
    if (!alive.expired()) post_reply(origin, reply);
  });
}

// A reply goes only to a document of the origin that asked: after a
// navigation to another site meanwhile, it is dropped.
void Edge::post_reply(const std::string& origin, const std::string& reply) {
  if (!web_view_) return;
  CoString current;
  if (FAILED(web_view_->get_Source(current.put())) || origin_of(current.utf8()) != origin) return;
  web_view_->PostWebMessageAsJson(os::to_wide(reply).c_str());
}

void Edge::fail(const std::string& error) {
  if (failed_) return;
  failed_ = true;
  ready_ = false;
  for (auto& waiting : std::exchange(waiting_, {})) {
    if (waiting.cancel) waiting.cancel(error);
  }
  host_.failed(error);
}

void Edge::when_ready(std::function<void()> call, std::function<void(const std::string&)> cancel) {
  if (ready_) {
    call();
  } else if (!failed_) {
    waiting_.push_back({std::move(call), std::move(cancel)});
  }
}

void Edge::navigate(std::string_view url) {
  when_ready([this, url = std::string(url)] {
    asked_for_ = url;
    web_view_->Navigate(os::to_wide(url).c_str());
  });
}

// Run through the DevTools protocol, which, unlike ExecuteScript, awaits
// the function's promise and hands back its value.
void Edge::evaluate(std::string function_body,
                    std::function<void(bool ok, std::string text)> done) {
  if (failed_) {
    done(false, "the web view is unavailable");
    return;
  }
  auto shared_done = std::make_shared<std::function<void(bool, std::string)>>(std::move(done));
  when_ready(
      [this, body = std::move(function_body), shared_done] {
        const nlohmann::json parameters = {{"expression", "(async () => {" + body + "\n})()"},
                                           {"awaitPromise", true},
                                           {"returnByValue", true}};
        auto handler = make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
            IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
            [shared_done](HRESULT result, LPCWSTR json) {
              if (FAILED(result) || json == nullptr) {
                (*shared_done)(false, "the script could not run: " + hresult_text(result));
                return S_OK;
              }
              const auto answer = nlohmann::json::parse(os::from_wide(json), nullptr, false);
              if (answer.contains("exceptionDetails")) {
                const auto& details = answer["exceptionDetails"];
                const auto description = details.value("/exception/description"_json_pointer,
                                                       details.value("text", std::string("error")));
                (*shared_done)(false, description);
                return S_OK;
              }
              const auto value = answer.value("/result/value"_json_pointer, nlohmann::json());
              (*shared_done)(true,
                             value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
              return S_OK;
            });
        const HRESULT called = web_view_->CallDevToolsProtocolMethod(
            L"Runtime.evaluate", os::to_wide(parameters.dump()).c_str(), handler.get());
        if (FAILED(called))
          (*shared_done)(false, "the script could not run: " + hresult_text(called));
      },
      [shared_done](const std::string& error) { (*shared_done)(false, error); });
}

// The handlers go, and the controller is closed, while the parent window
// still exists: the runtime's window is its child.
Edge::~Edge() { release(); }

void Edge::release() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  ready_ = false;
  if (web_view_) {
    web_view_->remove_WebResourceRequested(resource_token_);
    web_view_->remove_WebMessageReceived(message_token_);
    web_view_->remove_ProcessFailed(failure_token_);
    web_view_->remove_NavigationStarting(navigation_token_);
    web_view_->remove_FrameNavigationStarting(frame_navigation_token_);
    web_view_->remove_NewWindowRequested(new_window_token_);
  }
  if (controller_) controller_->Close();
  web_view_.reset();
  controller_.reset();
  environment_.reset();
}

}  // namespace

bool runtime_version_at_least(std::string_view version, std::string_view minimum) {
  auto parts = [](std::string_view text) -> std::optional<std::vector<unsigned>> {
    text = text.substr(0, text.find(' '));
    std::vector<unsigned> numbers;
    while (!text.empty()) {
      unsigned number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end == text.data()) return std::nullopt;
      numbers.push_back(number);
      text.remove_prefix(static_cast<std::size_t>(end - text.data()));
      if (text.empty()) break;
      if (text.front() != '.' || text.size() == 1) return std::nullopt;
      text.remove_prefix(1);
    }
    if (numbers.empty()) return std::nullopt;
    return numbers;
  };
  const auto have = parts(version);
  const auto need = parts(minimum);
  if (!have || !need) return false;
  return *have >= *need;
}

std::expected<std::unique_ptr<EdgeWebView>, std::string> EdgeWebView::create(HWND parent,
                                                                             EdgeConfig config,
                                                                             PageHost& host) {
  auto factory = environment_factory();
  if (!factory) return std::unexpected(factory.error());
  auto edge = std::make_unique<Edge>(parent, std::move(config), host);
  if (auto started = edge->start(*factory); !started) return std::unexpected(started.error());
  return edge;
}

}  // namespace shell::win32
