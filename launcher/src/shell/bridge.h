// The command bridge: pages call `window.kivo.invoke(command, args)`; the
// bridge checks the call against the capabilities and routes it to the
// application's handler or to a module.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/manifest.h"

namespace shell {

class Shell;

struct InvokeRequest {
  std::string window_label;  // the window whose page made the call
  std::string origin;        // scheme://host[:port] of the calling document
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

using InvokeResult = std::expected<nlohmann::json, std::string>;

// Called exactly once with the answer, on the main thread.
using Responder = std::function<void(InvokeResult)>;

// The application's own commands. Returns nothing to decline a name, which
// the bridge then answers with its not-found error.
using CommandHandler = std::function<std::optional<InvokeResult>(
    Shell& shell, std::string_view command, const nlohmann::json& args)>;

// A module of the window shell that offers commands to pages. Pages name
// them "<module>:<command>".
class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  // Every command the module offers, and the part of them a capability
  // grants when it names the module's default set.
  virtual std::span<const std::string_view> commands() const = 0;
  virtual std::span<const std::string_view> default_commands() const = 0;
  // Called only for commands the capability grants; `grant` carries its scope.
  virtual void invoke(Shell& shell, std::string_view command, const nlohmann::json& args,
                      const ModuleGrant& grant, Responder respond) = 0;
};

// The local origin the embedded pages are served from.
inline constexpr std::string_view kLocalOrigin = "kivo://localhost";

// scheme://host[:port] of an absolute URL, lower-cased scheme and host;
// empty for URLs without an authority (about:, data:, blob: and the like),
// which therefore never match a capability.
std::string origin_of(std::string_view url);

class Bridge {
 public:
  Bridge(const AppManifest& manifest, std::vector<std::unique_ptr<Module>> modules,
         CommandHandler handler);

  void invoke(Shell& shell, const InvokeRequest& request, Responder respond) const;

  // The capability that covers a page, if any.
  const CapabilityGrant* capability_for(std::string_view window_label,
                                        std::string_view origin) const;

 private:
  const AppManifest& manifest_;
  std::vector<std::unique_ptr<Module>> modules_;
  CommandHandler handler_;
};

}  // namespace shell
