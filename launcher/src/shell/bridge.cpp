/*
 * Decides whether a page's command may run and who runs it. The window label and origin first
 * select a capability; a name without a colon then goes to the application's handler, and one with
 * a colon to a module, provided a grant of that same capability includes it. Each refusal is
 * answered through the responder as an error.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::span<const std::string_view> list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

InvokeResult not_found(std::string_view command) {
  return std::unexpected("command " + std::string(command) + " not found");
}

}  // namespace

std::string origin_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  // A colon at position 0 was refused above, so scheme[0] exists.
  const bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         std::ranges::all_of(scheme, [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok || url.substr(colon + 1, 2) != "//") return {};

  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return {};
  return lower(scheme) + "://" + lower(authority);
}

Bridge::Bridge(const AppManifest& manifest, std::vector<std::unique_ptr<Module>> modules,
               CommandHandler handler)
    : manifest_(manifest), modules_(std::move(modules)), handler_(std::move(handler)) {}

const CapabilityGrant* Bridge::capability_for(std::string_view window_label,
                                              std::string_view origin) const {
  // The first match in manifest order is used alone; grants of later capabilities for the same
  // window are not added.
  for (const CapabilityGrant& capability : manifest_.capabilities) {
    if (!contains(capability.windows, window_label)) continue;
    if (capability.local_origin_only && origin != kLocalOrigin) continue;
    return &capability;
  }
  return nullptr;
}

void Bridge::invoke(Shell& shell, const InvokeRequest& request, Responder respond) const {
  const CapabilityGrant* capability = capability_for(request.window_label, request.origin);
  if (capability == nullptr) {
    respond(std::unexpected("command " + request.command +
                            " not allowed: no capability covers this page"));
    return;
  }

  const std::size_t separator = request.command.find(':');
  // The handler's commands need only a covering capability; grants are not consulted for them.
  if (separator == std::string::npos) {
    std::optional<InvokeResult> answer =
        handler_ ? handler_(shell, request.command, request.args) : std::nullopt;
    respond(answer ? std::move(*answer) : not_found(request.command));
    return;
  }

  // Splits at the first colon: "a:b:c" is command "b:c" of module "a". Both views point into
  // request.command.
  const std::string_view module_name = std::string_view(request.command).substr(0, separator);
  const std::string_view command = std::string_view(request.command).substr(separator + 1);
  const auto module =
      std::ranges::find_if(modules_, [&](const auto& m) { return m->name() == module_name; });
  if (module == modules_.end() || !contains((*module)->commands(), command)) {
    respond(not_found(request.command));
    return;
  }
  // An empty command list in a grant stands for the module's default set, not for everything it
  // offers. When several grants fit, the first one is passed on, and so its scope applies.
  const auto grant = std::ranges::find_if(capability->grants, [&](const ModuleGrant& g) {
    return g.module == module_name &&
           (g.commands.empty() ? contains((*module)->default_commands(), command)
                               : contains(g.commands, command));
  });
  if (grant == capability->grants.end()) {
    respond(std::unexpected("command " + request.command + " not allowed by the capability"));
    return;
  }
  (*module)->invoke(shell, command, request.args, *grant, std::move(respond));
}

}  // namespace shell
