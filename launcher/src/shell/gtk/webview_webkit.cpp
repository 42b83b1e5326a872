// The web view module: WebKitGTK behind the WebView interface. Built as a
// shared module beside the executable and loaded when a window is first
// shown (see webview_module.h).
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/webview_module.h"

namespace shell::gtk {
namespace {

// The bridge's native end is visible only to scripts of this isolated world.
// A page therefore cannot post to it directly, and the world's view of
// `location` cannot be faked by page script: the origin the shell checks is
// the document's real one.
constexpr const char* kBridgeWorld = "kivo-bridge";
constexpr const char* kHandlerName = "kivo";

// Main world: the `window.kivo.invoke` that pages call. Requests and replies
// cross into the bridge world as DOM events carrying JSON text (strings pass
// between worlds unchanged; objects would not).
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'kivo')) return;
  const pending = new Map();
  let nextId = 1;
  document.addEventListener('kivo:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const entry = pending.get(reply.id);
    if (entry === undefined) return;
    pending.delete(reply.id);
    if (!reply.ok) { entry.reject(new Error(reply.error)); return; }
    try { entry.resolve(JSON.parse(reply.value)); } catch (error) { entry.reject(error); }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) { reject(error); return; }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('kivo:invoke', { detail }));
  });
  Object.defineProperty(window, 'kivo', { value: Object.freeze({ invoke }) });
})();)JS";

constexpr const char* kWorldScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kivo;
  const answer = (reply) =>
    document.dispatchEvent(new CustomEvent('kivo:reply', { detail: JSON.stringify(reply) }));
  document.addEventListener('kivo:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    const id = request.id;
    const message = JSON.stringify({ href: location.href, cmd: request.cmd, args: request.args });
    handler.postMessage(message).then(
      (value) => answer({ id, ok: true, value: String(value) }),
      (error) => answer({ id, ok: false,
                          error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)JS";

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

class WebKitView final : public WebView {
 public:
  WebKitView(GtkContainer* container, const WebViewConfig& config, WebViewHost& host)
      : host_(host) {
    const std::string profile = config.profile_dir.string();
    const std::string cache = config.cache_dir.string();
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(context_.get(), kLocalScheme, &on_scheme_request, this,
                                           nullptr);
    // A secure context, like the https origin pages of a browser would have.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), kLocalScheme);

    content_.reset(webkit_user_content_manager_new());
    add_script(content_.get(), kWorldScript, kBridgeWorld);
    add_script(content_.get(), kPageScript, nullptr);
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
    gtk_widget_set_hexpand(view_, TRUE);
    gtk_widget_set_vexpand(view_, TRUE);
    gtk_container_add(container, view_);
    gtk_widget_show(view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), config.start_url.c_str());
  }

  ~WebKitView() override {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (view_ != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
      gtk_widget_destroy(view_);
    }
  }

  void navigate(std::string_view url) override {
    if (view_ != nullptr)
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), std::string(url).c_str());
  }

  void evaluate(std::string function_body,
                std::function<void(bool ok, std::string text)> done) override {
    if (view_ == nullptr) {
      done(false, "the web view is gone");
      return;
    }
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
          char* json = jsc_value_to_json(value, 0);
          (*done)(true, json != nullptr ? json : "null");
          g_free(json);
          g_object_unref(value);
        },
        pending);
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool local = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                       g_ascii_strcasecmp(g_uri_get_host(uri), "localhost") == 0;
    if (uri != nullptr) g_uri_unref(uri);

    std::optional<ServedAsset> asset;
    if (local) asset = self->host_.serve(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize length = asset->bytes.size();
    GBytes* bytes = g_bytes_new(asset->bytes.data(), length);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    if (!asset->policy.empty()) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
      soup_message_headers_append(headers, "Content-Security-Policy", asset->policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    if (text == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "malformed invoke message");
      return TRUE;
    }
    const std::string message(text);
    g_free(text);

    webkit_script_message_reply_ref(reply);
    GObjectPtr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    auto shared_context = std::make_shared<GObjectPtr<JSCContext>>(std::move(context));
    self->host_.invoke(message, [reply, shared_context](bool ok, std::string answer) {
      if (ok) {
        GObjectPtr<JSCValue> result(jsc_value_new_string(shared_context->get(), answer.c_str()));
        webkit_script_message_reply_return_value(reply, result.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
    return TRUE;
  }

  WebViewHost& host_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* view_ = nullptr;  // owned by its container; cleared when destroyed
};

}  // namespace
}  // namespace shell::gtk

extern "C" __attribute__((visibility("default"))) shell::gtk::WebView* wendra_create_web_view(
    GtkContainer* container, const shell::gtk::WebViewConfig& config,
    shell::gtk::WebViewHost& host) {
  return new shell::gtk::WebKitView(container, config, host);
}
