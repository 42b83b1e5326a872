// What passes between the shell and a page's web view, whichever engine
// renders it: the answers to the local origin's requests, and the bridge's
// messages, which every engine carries as posted text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/manifest.h"
#include "shell/page_view.h"

namespace shell {

// Answers a request for `path` ("/index.html"; "/" is the window's start
// page) of the local origin from the asset table.
LocalResponse answer_local_path(const AssetTable& assets, std::string_view start_page,
                                std::string_view path);

// The path of a local-origin URL, without its query and fragment; nothing for
// any other URL (another scheme, host or port, user information).
std::optional<std::string> local_path_of(std::string_view url);

// A page's call as the web view delivers it: the message text the page script
// posted ({"id", "cmd", "args"}) and the URL of the document that posted it,
// which the engine reports. The origin comes from that URL alone: whatever
// the message says about itself is ignored.
struct PostedCall {
  nlohmann::json id;  // echoed in the reply; a number or a string
  InvokeRequest request;
};
std::expected<PostedCall, std::string> parse_posted_call(std::string_view window_label,
                                                         std::string_view source_url,
                                                         std::string_view message);

// The JSON text posted back to the page for the call `id`:
// {"id":..,"ok":true,"value":..} or {"id":..,"ok":false,"error":".."}.
// Text that is not valid UTF-8 reaches the page repaired, never as a failure.
std::string reply_message(const nlohmann::json& id, const InvokeResult& result);

}  // namespace shell
