// The launcher's manifest with the modules' commands granted to its page,
// for the tests of those commands through the bridge: the product's page
// holds none of them.
#pragma once

#include <string_view>

#include "app/manifest.h"
#include "shell/manifest.h"

namespace testing_support {

inline constexpr std::string_view kGrantedWindows[] = {app::kMainWindowLabel};
inline constexpr std::string_view kExecuteOnly[] = {"execute"};
inline constexpr shell::ExecuteScope kNodeOnly[] = {
    {.name = app::kNodeSidecar, .sidecar = true, .args = true}};
inline constexpr shell::ModuleGrant kModuleGrants[] = {
    {.module = "core", .commands = {}, .execute_allow = {}},
    {.module = "notification", .commands = {}, .execute_allow = {}},
    {.module = "process", .commands = kExecuteOnly, .execute_allow = kNodeOnly},
};
inline constexpr shell::CapabilityGrant kModuleCapabilities[] = {{
    .identifier = "module-tests",
    .windows = kGrantedWindows,
    .local_origin_only = true,
    .grants = kModuleGrants,
}};

inline shell::AppManifest with_module_grants() {
  shell::AppManifest manifest = app::app_manifest;
  manifest.capabilities = kModuleCapabilities;
  return manifest;
}

}  // namespace testing_support
