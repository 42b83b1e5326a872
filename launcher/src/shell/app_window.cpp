/*
 * Runs a window's web view from creation to teardown and answers what its page asks for. The view
 * is made at most once at a time, by prepare_web_view, and navigation and scripts fail until then.
 * The first failure sticks in web_view_error_, and preparing, navigating and scripting all return
 * it from then on.
 */
#include "shell/app_window.h"

#include "shell/shell.h"
#include "shell/web_messages.h"

namespace shell {

std::string AppWindow::start_url() const {
  return std::string(kLocalOrigin) + "/" + std::string(spec_.start_page);
}

std::expected<void, std::string> AppWindow::prepare_web_view() {
  if (!web_view_error_.empty()) return std::unexpected(web_view_error_);
  if (!alive()) return std::unexpected("the window has been closed");
  if (web_view_) return {};
  auto made = make_web_view();
  if (!made) {
    failed(made.error());
    // Returns the kept text, not made.error(): failed() ignores this error if the engine reported
    // one during the making.
    return std::unexpected(web_view_error_);
  }
  // The engine may have failed while it was being made.
  web_view_ = std::move(*made);
  if (!web_view_error_.empty()) return std::unexpected(web_view_error_);
  return {};
}

void AppWindow::failed(const std::string& error) {
  // Later errors are dropped, neither logged nor shown.
  if (!web_view_error_.empty()) return;
  web_view_error_ = "web view unavailable: " + error;
  shell_.log().err(web_view_error_);
  if (alive()) show_failure(web_view_error_);
}

void AppWindow::destroyed() {
  close_web_view();
  if (on_destroyed_) on_destroyed_();
}

std::expected<void, std::string> AppWindow::navigate(std::string_view url) {
  if (!web_view_error_.empty()) return std::unexpected(web_view_error_);
  if (!web_view_) return std::unexpected("the window has no web view yet");
  web_view_->navigate(url);
  return {};
}

void AppWindow::evaluate_script(std::string function_body, std::function<void(ScriptResult)> done) {
  // Without a usable view, done runs before this call returns.
  if (!web_view_error_.empty() || !web_view_) {
    done(std::unexpected(web_view_error_.empty() ? "the window has no web view yet"
                                                 : web_view_error_));
    return;
  }
  web_view_->evaluate(
      std::move(function_body), [done = std::move(done)](bool ok, std::string text) {
        done(ok ? ScriptResult(std::move(text)) : ScriptResult(std::unexpected(std::move(text))));
      });
}

LocalResponse AppWindow::answer(std::string_view path) {
  return answer_local_path(shell_.manifest().assets, spec_.start_page, path);
}

void AppWindow::invoke(std::string_view source_url, std::string_view message,
                       std::function<void(std::string reply)> reply) {
  auto call = parse_posted_call(spec_.label, source_url, message);
  if (!call) {
    // A message that did not parse has no id to answer under, hence the null.
    reply(reply_message(nullptr, std::unexpected(call.error())));
    return;
  }
  // The id is copied into the callback because call ends with this function, while the answer may
  // come later.
  shell_.bridge().invoke(shell_, call->request,
                         [reply = std::move(reply), id = call->id](InvokeResult result) {
                           reply(reply_message(id, result));
                         });
}

}  // namespace shell
