/*
 * Translates between the URLs and text a web view deals in and the shell's own types. For page
 * loads, local_path_of() reduces a local-origin URL to a path, and answer_local_path() looks such
 * a path up in the asset table. For bridge calls, parse_posted_call() builds the request and
 * reply_message() writes its result under the call's id. The functions keep no state between
 * calls.
 */
#include "shell/web_messages.h"

#include "shell/assets.h"

namespace shell {

LocalResponse answer_local_path(const AssetTable& assets, std::string_view start_page,
                                std::string_view path) {
  // Only the exact path "/" is replaced: with the start page "index.html" it becomes
  // "/index.html".
  const std::string key = path == "/" ? "/" + std::string(start_page) : std::string(path);
  auto bytes = assets.get(key);
  LocalResponse not_found;
  // Set before the lookup is checked, so a miss carries a policy too.
  not_found.policy = kNoPolicyOfItsOwn;
  if (!bytes) return not_found;
  std::string content_type(mime_type_for(key));
  // For example "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it is.
  if (content_type.starts_with("text/") || content_type == "application/json") {
    content_type += "; charset=utf-8";
  }
  // Every file is served under a policy, not only the pages that carry
  // their own: a file opened as a page runs nothing and loads nothing.
  std::string policy(assets.policy(key));
  if (policy.empty()) policy = kNoPolicyOfItsOwn;
  return {200, std::move(content_type), std::move(*bytes), std::move(policy)};
}

std::optional<std::string> local_path_of(std::string_view url) {
  // Anything with user information, a port or another host has another
  // origin, which origin_of tells apart.
  const std::size_t authority_start = url.find("://");
  // The npos test also protects the substr below, whose offset would otherwise wrap around.
  if (authority_start == std::string_view::npos || origin_of(url) != kLocalOrigin) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(authority_start + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  // Looks at the authority alone, so an "@" later in the path is allowed.
  if (rest.substr(0, path_start).find('@') != std::string_view::npos) return std::nullopt;
  if (path_start == std::string_view::npos) return "/";
  rest.remove_prefix(path_start);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The rest is empty when a query or fragment directly follows the host, as in "?q=1";
  // "/a.html?x#y" gives "/a.html".
  return rest.empty() ? "/" : std::string(rest);
}

std::expected<PostedCall, std::string> parse_posted_call(std::string_view window_label,
                                                         std::string_view source_url,
                                                         std::string_view message) {
  // Invalid JSON yields a discarded value, which is not an object and so fails the next check.
  const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("cmd") || !json["cmd"].is_string()) {
    return std::unexpected("malformed invoke message");
  }
  PostedCall call;
  // A missing id, or one of another type such as 1.5, leaves call.id null; the call is still
  // accepted.
  if (const auto id = json.find("id");
      id != json.end() && (id->is_number_integer() || id->is_string())) {
    call.id = *id;
  }
  call.request.window_label = window_label;
  call.request.origin = origin_of(source_url);
  call.request.command = json["cmd"].get<std::string>();
  // A null "args" counts as absent, and the request keeps its default.
  if (const auto args = json.find("args"); args != json.end() && !args->is_null()) {
    call.request.args = *args;
  }
  return call;
}

std::string reply_message(const nlohmann::json& id, const InvokeResult& result) {
  nlohmann::json reply = {{"id", id}, {"ok", result.has_value()}};
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error();
  }
  // The default error handler would throw on invalid UTF-8; this one substitutes U+FFFD.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
