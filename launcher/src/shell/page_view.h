// A window's web view as the shell sees it, whichever engine renders it
// (WebKitGTK, WebView2), and what the web view asks of its window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

// The URI scheme and host of the local origin (kLocalOrigin).
inline constexpr std::string_view kLocalScheme = "kivo";
inline constexpr std::string_view kLocalHost = "localhost";

// The answer to a request of the local origin.
struct LocalResponse {
  int status = 404;          // 200 or 404
  std::string content_type;  // with its charset for text; empty for 404
  std::string body;
  // The Content-Security-Policy header's value; every answer of the local
  // origin has one, and is also sent with "X-Content-Type-Options: nosniff".
  std::string policy;
};

// The policy of a local answer whose file has none of its own.
inline constexpr char kNoPolicyOfItsOwn[] = "default-src 'none'";

class PageView {
 public:
  virtual ~PageView() = default;
  virtual void navigate(std::string_view url) = 0;
  // Runs `function_body` as the body of an async function in the page; the
  // awaited result, as JSON text, or the error goes to `done`.
  virtual void evaluate(std::string function_body,
                        std::function<void(bool ok, std::string text)> done) = 0;
};

// Called by the web view on the main thread only.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Answers a request for `path` ("/index.html") of the local origin.
  virtual LocalResponse answer(std::string_view path) = 0;
  // A page's call: the text its script posted ({"id", "cmd", "args"}), the
  // address of the document that posted it as the engine reports it (never
  // as the page says), and where the JSON text of the reply goes.
  virtual void invoke(std::string_view source_url, std::string_view message,
                      std::function<void(std::string reply)> reply) = 0;
  // The web view could not be made, or has failed for good; `error` is for
  // the user.
  virtual void failed(const std::string& error) = 0;
};

}  // namespace shell
