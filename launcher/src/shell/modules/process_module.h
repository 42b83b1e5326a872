// The child-process module: starts the programs the installation ships
// beside the executable ("sidecars"), and offers pages the one command
// `execute`, limited to the programs a capability's scope allows.
#pragma once

#include <span>
#include <string_view>

#include "shell/bridge.h"

namespace shell {

class ProcessModule final : public Module {
 public:
  std::string_view name() const override { return "process"; }
  std::span<const std::string_view> commands() const override;
  std::span<const std::string_view> default_commands() const override;
  void invoke(Shell& shell, std::string_view command, const nlohmann::json& args,
              const ModuleGrant& grant, Responder respond) override;
};

}  // namespace shell
