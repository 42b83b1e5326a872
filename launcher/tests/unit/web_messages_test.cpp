/*
 * Checks the shell's exchange with its web pages: serving embedded assets, reducing URLs to local
 * paths, turning posted messages into calls and encoding replies. local_path_of yields the kind of
 * path that answer_local_path looks up, and the id parsed from a message is what reply_message
 * sends back with the result. The tests share no changing state and need no web engine, but the
 * page test reads its expected body from FRONTEND_DIR.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/manifest.h"
#include "shell/web_messages.h"

namespace {

using nlohmann::json;

// Binary mode keeps the bytes exact for the comparison. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LocalPages, AnswerFromTheAssetTableWithTheirTypeOrNotFound) {
  const auto& assets = app::app_manifest.assets;
  const std::string page = read_file(std::filesystem::path(FRONTEND_DIR) / "index.html");
  // "/" has no file of its own; it is answered with the index name passed as second argument.
  for (const char* path : {"/index.html", "/"}) {
    const shell::LocalResponse response = shell::answer_local_path(assets, "index.html", path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << path;
    EXPECT_EQ(response.body, page) << path;
  }
  const shell::LocalResponse script = shell::answer_local_path(assets, "index.html", "/main.ts");
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  // A file without a policy of its own is served under one that allows
  // nothing, should it be opened as a page.
  EXPECT_EQ(script.policy, "default-src 'none'");
  // Both checks are needed, since an empty policy would also differ from the closed default.
  EXPECT_NE(shell::answer_local_path(assets, "index.html", "/").policy, "default-src 'none'");
  EXPECT_FALSE(shell::answer_local_path(assets, "index.html", "/").policy.empty());
  // Paths match exactly: a trailing slash, a missing leading slash, ".." and the empty path are
  // not normalised into a hit. Even a 404 carries the closed policy.
  for (const char* path : {"/missing.js", "/index.html/", "index.html", "/../index.html", ""}) {
    const shell::LocalResponse response = shell::answer_local_path(assets, "index.html", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.body.empty()) << path;
    EXPECT_EQ(response.policy, "default-src 'none'") << path;
  }
}

TEST(LocalPages, PathOnlyOfTheLocalOrigin) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kivo://localhost/index.html", "/index.html"},
      {"KIVO://LOCALHOST/index.html?x=1#top", "/index.html"},
      {"kivo://localhost", "/"},
      {"kivo://localhost?q", "/"},
      {"kivo://localhost:8080/index.html", std::nullopt},
      {"kivo://user@localhost/index.html", std::nullopt},
      {"kivo://localhost.evil.example/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"kivo:///index.html", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(shell::local_path_of(url), path) << url;
}

TEST(PostedCall, TakesTheOriginFromTheEngineNeverFromTheMessage) {
  auto call = shell::parse_posted_call(
      "server-logs", "http://127.0.0.1:3001/page",
      R"({"id":7,"cmd":"get_backend_status","args":{"a":1},"href":"kivo://localhost/index.html"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, json(7));
  EXPECT_EQ(call->request.window_label, "server-logs");
  EXPECT_EQ(call->request.origin, "http://127.0.0.1:3001");
  EXPECT_EQ(call->request.command, "get_backend_status");
  EXPECT_EQ(call->request.args, json({{"a", 1}}));

  // The id keeps its JSON type, here a string where the call above had a number, and null args
  // become an empty object.
  auto local = shell::parse_posted_call("server-logs", "kivo://localhost/index.html",
                                        R"({"id":"a","cmd":"x","args":null})");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->request.origin, "kivo://localhost");
  EXPECT_EQ(local->id, json("a"));
  EXPECT_EQ(local->request.args, json::object());

  // Bad input gives an empty result, not an exception. The last message is valid JSON, but a
  // string holding an object; it is not decoded a second time.
  for (const char* message : {"", "nope", "[]", "{}", R"({"cmd":1})", R"("{\"cmd\":\"x\"}")"}) {
    EXPECT_FALSE(shell::parse_posted_call("server-logs", "kivo://localhost/", message).has_value())
        << message;
  }
}

TEST(ReplyMessage, CarriesTheValueOrTheErrorUnderTheCallsId) {
  const std::pair<shell::InvokeResult, json> cases[] = {
      {json({{"state", "ready"}}), {{"id", 3}, {"ok", true}, {"value", {{"state", "ready"}}}}},
      {json("http://localhost:3001"),
       {{"id", 3}, {"ok", true}, {"value", "http://localhost:3001"}}},
      {std::unexpected(std::string("command x not found")),
       {{"id", 3}, {"ok", false}, {"error", "command x not found"}}},
  };
  for (const auto& [result, expected] : cases) {
    // Comparing parsed JSON leaves key order free, while still refusing extra keys such as an
    // "error" beside a "value".
    EXPECT_EQ(json::parse(shell::reply_message(3, result)), expected);
  }
  // A failure text with bytes that are not UTF-8 (a path, say) still gets
  // through, repaired, rather than failing the reply.
  const std::string reply =
      shell::reply_message(1, std::unexpected(std::string("no \xff\xfe file")));
  // EF BF BD is U+FFFD in UTF-8. The bytes FF and FE are replaced one by one, so two of them
  // appear.
  EXPECT_EQ(json::parse(reply)["error"], "no \xEF\xBF\xBD\xEF\xBF\xBD file");
  // Text that looks like script stays a JSON string.
  EXPECT_EQ(json::parse(shell::reply_message(1, json("</script><script>x()</script>")))["value"],
            "</script><script>x()</script>");
}

}  // namespace
