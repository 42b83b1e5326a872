#include "shell/modules/process_module.h"

#include <algorithm>

#include "os/paths.h"
#include "os/process.h"
#include "os/text.h"
#include "shell/shell.h"

namespace shell {
namespace {

constexpr std::string_view kCommands[] = {"execute"};

// Output a page gets back from one `execute`; more is read and dropped, so
// a chatty program can neither block on a full pipe nor fill our memory.
constexpr std::size_t kMaxOutputBytes = 16u << 20;

struct ExecuteRequest {
  std::string program;
  bool sidecar = true;
  std::vector<std::string> args;
};

std::expected<ExecuteRequest, std::string> parse_execute(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("program") || !args["program"].is_string()) {
    return std::unexpected("execute needs a `program` string");
  }
  ExecuteRequest request;
  request.program = args["program"].get<std::string>();
  if (const auto sidecar = args.find("sidecar"); sidecar != args.end()) {
    if (!sidecar->is_boolean()) return std::unexpected("`sidecar` must be a boolean");
    request.sidecar = sidecar->get<bool>();
  }
  if (const auto list = args.find("args"); list != args.end() && !list->is_null()) {
    if (!list->is_array()) return std::unexpected("`args` must be an array of strings");
    for (const auto& arg : *list) {
      if (!arg.is_string()) return std::unexpected("`args` must be an array of strings");
      request.args.push_back(arg.get<std::string>());
    }
  }
  return request;
}

}  // namespace

std::span<const std::string_view> ProcessModule::commands() const { return kCommands; }

// Starting programs is never part of the default set: a capability must name
// `execute` and scope it.
std::span<const std::string_view> ProcessModule::default_commands() const { return {}; }

void ProcessModule::invoke(Shell& shell, std::string_view, const nlohmann::json& args,
                           const ModuleGrant& grant, Responder respond) {
  auto request = parse_execute(args);
  if (!request) {
    respond(std::unexpected(request.error()));
    return;
  }
  const auto allowed = std::ranges::find_if(grant.execute_allow, [&](const ExecuteScope& scope) {
    return scope.name == request->program && scope.sidecar == request->sidecar &&
           (scope.args || request->args.empty());
  });
  if (allowed == grant.execute_allow.end()) {
    respond(std::unexpected("program " + os::diagnostic_form(request->program) +
                            " is not allowed by the scope of execute"));
    return;
  }

  os::Command command;
  if (allowed->sidecar) {
    auto path = shell.path().sidecar(allowed->name);
    if (!path) {
      respond(std::unexpected(path.error()));
      return;
    }
    command.program = *path;
  } else {
    command.program = std::filesystem::path(allowed->name);
  }
  command.args = std::move(request->args);

  // The program runs to completion on a worker; the answer goes back to the
  // main thread, where responders are called.
  shell.tasks().spawn_detached(
      [&shell, command = std::move(command), respond = std::move(respond)] {
        auto output = os::run_to_completion(command, kMaxOutputBytes);
        InvokeResult result = std::unexpected(output ? std::string() : output.error());
        if (output) {
          nlohmann::json answer = {
              {"code", output->exit_code ? nlohmann::json(*output->exit_code) : nlohmann::json()},
              {"signal", output->signal ? nlohmann::json(*output->signal) : nlohmann::json()},
              {"stdout", os::utf8_lossy(output->stdout_bytes)},
              {"stderr", os::utf8_lossy(output->stderr_bytes)},
              {"truncated", output->truncated},
          };
          result = std::move(answer);
        }
        shell.post([respond, result = std::move(result)]() mutable { respond(std::move(result)); });
      });
}

}  // namespace shell
