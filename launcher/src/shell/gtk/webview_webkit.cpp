// The web view module: WebKitGTK behind the WebView interface. Built as a
// shared module beside the executable and loaded when a window is first
// shown (see webview_module.h).
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/webview_module.h"
#include "shell/page_bridge_script.h"

namespace shell::gtk {
namespace {

// The bridge's native end is visible only to scripts of this isolated world.
// A page therefore cannot post to it directly, and the world's view of
// `location` cannot be faked by page script: the origin the shell checks is
// the document's real one.
constexpr const char* kBridgeWorld = "kivo-bridge";
// The same name is spelled out in kWorldScript (`messageHandlers.kivo`) and as the detail of the
// signal connected in the constructor, so all three must change together.
constexpr const char* kHandlerName = "kivo";

// Main world: the page's channel (shell/page_bridge_script.h). Calls and
// replies cross into the bridge world as DOM events carrying JSON text
// (strings pass between worlds unchanged; objects would not).
constexpr const char* kPageChannel = R"JS(() => ({
    listen: (take) => document.addEventListener('kivo:reply', (event) => {
      if (typeof event.detail !== 'string') return;
      let reply;
      try { reply = JSON.parse(event.detail); } catch (_) { return; }
      take(reply);
    }),
    send: (detail) => document.dispatchEvent(new CustomEvent('kivo:invoke', { detail })),
  }))JS";

// Bridge world: hands each call to the shell with the document's address,
// which only this world reads, and the shell's reply text back to the page.
constexpr const char* kWorldScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kivo;
  document.addEventListener('kivo:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    handler.postMessage({ href: location.href, message: event.detail }).then(
      (reply) => document.dispatchEvent(new CustomEvent('kivo:reply', { detail: String(reply) })),
      () => {});
  });
})();)JS";

// A null `world` means the page's own main world. Injection at document start puts `window.kivo`
// and its listeners in place before the document's own scripts run. Each frame gets its own pair
// of scripts, so the `href` sent with a call is that of the calling frame, not of the top page.
void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(script);
}

class WebKitView final : public PageView {
 public:
  WebKitView(GtkContainer* container, const WebViewConfig& config, PageHost& host) : host_(host) {
    const std::string profile = config.profile_dir.string();
    const std::string cache = config.cache_dir.string();
    GObjectPtr<WebKitWebsiteDataManager> data(
        config.private_profile
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kLocalScheme).c_str(),
                                           &on_scheme_request, this, nullptr);
    // A secure context, like the https origin pages of a browser would have.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), std::string(kLocalScheme).c_str());

    content_.reset(webkit_user_content_manager_new());
    add_script(content_.get(), kWorldScript, kBridgeWorld);
    static const std::string page_script = page_bridge_script(kPageChannel);
    add_script(content_.get(), page_script.c_str(), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), kHandlerName, kBridgeWorld);
    g_signal_connect(content_.get(), "script-message-with-reply-received::kivo",
                     G_CALLBACK(&on_message), this);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), config.javascript);
    webkit_settings_set_enable_developer_extras(settings.get(), config.developer_extras);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                    "user-content-manager", content_.get(), "settings",
                                    settings.get(), nullptr));
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    // The engine accepts drops of files and links, and opens them in place
    // of the page.
    if (config.shell_handles_drops) gtk_drag_dest_unset(view_);
    if (config.zoom_hotkeys) g_signal_connect(view_, "key-press-event", G_CALLBACK(&on_key), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    gtk_widget_set_hexpand(view_, TRUE);
    gtk_widget_set_vexpand(view_, TRUE);
    gtk_container_add(container, view_);
    gtk_widget_show(view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), config.start_url.c_str());
  }

  // Handlers go first, since another holder of the content manager could keep it alive and still
  // call on_message with this object. The weak pointer is removed before the widget is destroyed
  // because it refers to a member of this object. `content_` is still valid here, as members are
  // released after this body.
  ~WebKitView() override {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (view_ != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
      gtk_widget_destroy(view_);
    }
  }

  void navigate(std::string_view url) override {
    if (view_ == nullptr) return;
    // The shell's own navigation is let through wherever it goes.
    asked_for_ = std::string(url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), asked_for_.c_str());
  }

  // Runs the text as the body of an async function, so a script hands back its result with
  // `return`, and a returned promise is awaited. `done` gets the result as JSON text, or the error
  // message with `ok` false. When the view is gone it is called at once, before evaluate returns.
  void evaluate(std::string function_body,
                std::function<void(bool ok, std::string text)> done) override {
    if (view_ == nullptr) {
      done(false, "the web view is gone");
      return;
    }
    // The C callback carries a single pointer, so the function moves to the heap; the unique_ptr
    // in the callback takes it back and frees it on both paths.
    auto* pending = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> done(
              static_cast<std::function<void(bool, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string message = error != nullptr ? error->message : "unknown script error";
            g_clear_error(&error);
            (*done)(false, std::move(message));
            return;
          }
          // The result of `return {a: 1}` arrives as {"a":1}. A value with no JSON form gives a
          // null pointer here, which is passed on as the text "null" and still counts as success.
          char* json = jsc_value_to_json(value, 0);
          (*done)(true, json != nullptr ? json : "null");
          g_free(json);
          g_object_unref(value);
        },
        pending);
  }

 private:
  // Whether `uri` is of the local origin: the scheme and host, and neither a
  // port nor user information.
  static bool is_local(const char* uri) {
    GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (parsed == nullptr) return false;
    const char* host = g_uri_get_host(parsed);
    const bool local =
        g_ascii_strcasecmp(g_uri_get_scheme(parsed), std::string(kLocalScheme).c_str()) == 0 &&
        host != nullptr && g_ascii_strcasecmp(host, std::string(kLocalHost).c_str()) == 0 &&
        g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return local;
  }

  // The page never leaves its local origin, and opens no window: its log
  // shows what a backend wrote, and a page elsewhere would hold the
  // window's place (and what the user types into it). Only the shell's own
  // navigation goes elsewhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && !self->asked_for_.empty() && self->asked_for_ == uri) {
        self->asked_for_.clear();
        return FALSE;
      }
      if (is_local(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool local =
        uri != nullptr && g_uri_get_host(uri) != nullptr &&
        g_ascii_strcasecmp(g_uri_get_host(uri), std::string(kLocalHost).c_str()) == 0;
    if (uri != nullptr) g_uri_unref(uri);

    LocalResponse answer;
    if (local) answer = self->host_.answer(webkit_uri_scheme_request_get_path(request));
    if (answer.status != 200) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize length = answer.body.size();
    GBytes* bytes = g_bytes_new(answer.body.data(), length);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", answer.policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Ctrl with +, - or 0 (the main keys or the keypad's) zooms in, out, or
  // back, in the steps browsers take.
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    constexpr double kStep = 1.1;
    constexpr double kLeast = 0.3;
    constexpr double kMost = 5.0;
    // The mask drops lock keys, so Ctrl with + still works while Num Lock or Caps Lock is on.
    // Shift is let through because many layouts need it to type +; Ctrl with Alt is left to the
    // page.
    const GdkModifierType modifiers = gtk_accelerator_get_default_mod_mask();
    if ((event->state & modifiers) != GDK_CONTROL_MASK &&
        (event->state & modifiers) != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
      return FALSE;
    }
    auto* view = WEBKIT_WEB_VIEW(widget);
    const double level = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        // Steps multiply: 1.0 goes to 1.1, then 1.21. From 4.8 the next step would be 5.28 and is
        // held at 5.0; downwards, 0.32 would become about 0.29 and is held at 0.3.
        webkit_web_view_set_zoom_level(view, std::min(kMost, level * kStep));
        // TRUE ends the handling of the key, so the page does not see it; FALSE lets it through.
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        webkit_web_view_set_zoom_level(view, std::max(kLeast, level / kStep));
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        webkit_web_view_set_zoom_level(view, 1.0);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // The string property `name` of a posted object; nothing for anything else.
  static std::optional<std::string> string_property(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object)) return std::nullopt;
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    // A missing property reads as undefined and is refused here, while an empty string is a valid
    // value and is returned as such.
    if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
    char* text = jsc_value_to_string(value.get());
    std::string copy(text != nullptr ? text : "");
    g_free(text);
    return copy;
  }

  // Passes a call to the host with the JSON text unparsed: `invoke('open')` as a document's first
  // call arrives as {"id":1,"cmd":"open","args":{}} beside the address. Returning TRUE tells the
  // engine that the reply is taken care of, now or later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    const auto href = string_property(value, "href");
    const auto message = string_property(value, "message");
    if (!href || !message) {
      webkit_script_message_reply_return_error_message(reply, "malformed invoke message");
      return TRUE;
    }
    // The host may answer after this handler has returned, so the reply and the script context are
    // kept alive until then. The answer function gives the reference back, so it must be called
    // exactly once.
    webkit_script_message_reply_ref(reply);
    GObjectPtr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    // std::function needs a closure it can copy; the shared pointer lets the copies share one
    // context reference.
    auto shared_context = std::make_shared<GObjectPtr<JSCContext>>(std::move(context));
    self->host_.invoke(*href, *message, [reply, shared_context](std::string answer) {
      GObjectPtr<JSCValue> result(jsc_value_new_string(shared_context->get(), answer.c_str()));
      webkit_script_message_reply_return_value(reply, result.get());
      webkit_script_message_reply_unref(reply);
    });
    return TRUE;
  }

  PageHost& host_;
  std::string asked_for_;  // the shell's navigation under way, until it is decided
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* view_ = nullptr;  // owned by its container; cleared when destroyed
};

}  // namespace
}  // namespace shell::gtk

extern "C" {
__attribute__((visibility("default"))) extern const char wendra_webview_build[] =
    WENDRA_WEBVIEW_TEXT(WENDRA_BUILD_IDENTITY);

__attribute__((visibility("default"))) shell::PageView* WENDRA_WEBVIEW_ENTRY(
    GtkContainer* container, const shell::gtk::WebViewConfig& config, shell::PageHost& host) {
  return new shell::gtk::WebKitView(container, config, host);
}
}
