/*
 * Sends requests through the bridge of a shell built over a fake platform and checks the JSON or
 * the error that comes back. A request names a window, an origin, a command and its arguments; it
 * can fail because the caller is not covered, the command is not granted or not known, or the
 * arguments are refused. The base fixture adds grants for the module commands, while the derived
 * one uses the application's own manifest. An answer may come after the call returns, so the
 * helpers pump the platform until it is there.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "shell/bridge.h"
#include "shell/modules/notification_module.h"
#include "support/module_grants.h"
#include "shell/modules/process_module.h"
#include "support/fake_platform.h"

namespace {

using nlohmann::json;

TEST(OriginOf, KeepsSchemeHostAndPortOnly) {
  // Scheme and host come out in lower case, user info is dropped and a port is kept. A longer host
  // stays whole, so "localhost.evil.example" cannot pass for "localhost". A URL without a scheme
  // or host gives an empty origin.
  const std::pair<const char*, const char*> cases[] = {
      {"kivo://localhost/index.html", "kivo://localhost"},
      {"KIVO://LocalHost/x?y#z", "kivo://localhost"},
      {"kivo://localhost", "kivo://localhost"},
      {"kivo://localhost.evil.example/", "kivo://localhost.evil.example"},
      {"kivo://user@localhost/", "kivo://localhost"},
      {"http://127.0.0.1:3001/page", "http://127.0.0.1:3001"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"kivo:///index.html", ""},
      {"", ""},
      {"://x", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(shell::origin_of(url), origin) << url;
}

// The launcher's bridge as main() composes it, over a fake platform. The
// modules' commands are granted here, for their tests; the product's page
// holds none of them (ProductBridgeTest).
class BridgeTest : public testing::Test {
 protected:
  explicit BridgeTest(shell::AppManifest manifest = testing_support::with_module_grants())
      : manifest_(manifest) {}

  void SetUp() override {
    shell::Builder builder;
    builder.module(std::make_unique<shell::ProcessModule>())
        .module(std::make_unique<shell::NotificationModule>())
        .manage<app::AppState>()
        .invoke_handler([](shell::Shell& shell, std::string_view command, const json& args) {
          // The state is looked up in the shell at each command, so a test that changes it there
          // changes the next answer.
          return app::handle_command(shell.state<app::AppState>(), command, args);
        });
    shell_ = testing_support::build_fake_shell(builder, manifest_, &platform_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use `shell_` without
    // checking it.
    ASSERT_NE(shell_, nullptr);
  }

  // The callback stores the answer and the pump waits for it. If none arrives, the test is marked
  // as failed and the caller gets the error "no answer" instead of an empty optional.
  shell::InvokeResult call(std::string window, std::string origin, std::string command,
                           json args = json::object()) {
    std::optional<shell::InvokeResult> answer;
    shell_->bridge().invoke(*shell_, {window, origin, command, args},
                            [&](shell::InvokeResult r) { answer = std::move(r); });
    EXPECT_TRUE(platform_->pump_until([&] { return answer.has_value(); })) << command;
    return answer.value_or(std::unexpected("no answer"));
  }

  // Calls as the window and origin that the manifest covers, so what fails here fails for its
  // command or arguments.
  shell::InvokeResult call_local(std::string command, json args = json::object()) {
    return call("server-logs", "kivo://localhost", command, args);
  }

  // Declared before `shell_` and therefore destroyed after it: the manifest outlives the shell
  // built from it.
  const shell::AppManifest manifest_;
  std::unique_ptr<shell::Shell> shell_;
  // Filled in by SetUp and not owned through this pointer.
  testing_support::FakePlatform* platform_ = nullptr;
};

// The product's page.
class ProductBridgeTest : public BridgeTest {
 protected:
  ProductBridgeTest() : BridgeTest(app::app_manifest) {}
};

// The launcher's own commands, and no module's.
TEST_F(ProductBridgeTest, ThePageHoldsOnlyTheLaunchersCommands) {
  const auto call = [&](std::string command, json args) { return call_local(command, args); };
  EXPECT_TRUE(call("get_backend_port", json::object()).has_value());
  // SetUp loads the same modules for this fixture, so the commands exist and only the grants
  // differ. That is why the error is "not allowed by the capability" and not "not found".
  for (const auto& [command, args] : std::initializer_list<std::pair<std::string, json>>{
           {"process:execute", {{"program", "binaries/node"}, {"args", {"-e", "1"}}}},
           {"notification:notify", {{"title", "t"}, {"body", "b"}}},
           {"notification:is_permission_granted", json::object()}}) {
    EXPECT_EQ(call(command, args), shell::InvokeResult(std::unexpected(
                                       "command " + command + " not allowed by the capability")));
  }
}

TEST_F(BridgeTest, StartPageGetsTheLauncherCommandsAsJson) {
  EXPECT_EQ(call_local("get_backend_port").value(), json(3001));
  EXPECT_EQ(call_local("get_backend_url").value(), json("http://localhost:3001"));
  // The port was 3001 a moment ago; 3004 must show at once, without building the shell again.
  shell_->state<app::AppState>().backend.set({.port = 3004});
  EXPECT_EQ(call_local("get_backend_port").value(), json(3004));
  // The page's arguments reach the command: `next` is the `after` it sent.
  EXPECT_EQ(call_local("get_backend_logs", {{"after", 5}}).value()["next"], json(5));
  EXPECT_FALSE(call_local("get_backend_logs").has_value());
}

TEST_F(BridgeTest, RefusesCallersNoCapabilityCovers) {
  // Window and origin must both match exactly. Each caller differs from the accepted pair in at
  // least one: another scheme, a longer host, an added port, an empty origin, or only the capitals
  // in the window's name.
  const std::pair<const char*, const char*> callers[] = {
      {"server-logs", "http://127.0.0.1:3001"},  // the backend's own pages
      {"server-logs", "http://localhost"},
      {"server-logs", "kivo://localhost.evil.example"},
      {"server-logs", "kivo://localhost:8080"},
      {"server-logs", ""},  // about:blank, data: and other opaque origins
      {"Server-Logs", "kivo://localhost"},
      {"other", "kivo://localhost"},
  };
  for (const auto& [window, origin] : callers) {
    for (const char* command :
         {"get_backend_port", "get_backend_logs", "notification:is_permission_granted"}) {
      auto result = call(window, origin, command);
      ASSERT_FALSE(result.has_value()) << window << " " << origin << " " << command;
      EXPECT_NE(result.error().find("not allowed"), std::string::npos) << result.error();
    }
  }
}

TEST_F(BridgeTest, UnknownNamesGetTheNotFoundError) {
  // The caller is a covered one, so only the name is at fault: wrong capitals, no such command, a
  // loaded module without that command, a module that is not loaded, and an empty module name.
  for (const char* command : {"get_backend_URL", "nope", "process:spawn", "fs:read_file", ":x"}) {
    auto result = call_local(command);
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), "command " + std::string(command) + " not found");
  }
}

TEST_F(BridgeTest, NotificationPermissionIsGranted) {
  EXPECT_EQ(call_local("notification:is_permission_granted").value(), json(true));
  EXPECT_EQ(call_local("notification:request_permission").value(), json("granted"));
  EXPECT_FALSE(call_local("notification:notify", {{"body", "no title"}}).has_value());
}

TEST_F(BridgeTest, ExecuteRefusesEverythingButTheSidecar) {
  // The program is matched as written, not as a resolved path: "binaries/../binaries/node" leads
  // to the same place and is still refused. So are `sidecar` set to false, a missing program, and
  // `args` given as a string instead of an array.
  const json refused[] = {
      {{"program", "/bin/sh"}, {"args", {"-c", "touch /tmp/pwned"}}},
      {{"program", "node"}},
      {{"program", "binaries/node"}, {"sidecar", false}},
      {{"program", "binaries/../binaries/node"}},
      {{"args", {"-v"}}},
      {{"program", "binaries/node"}, {"args", "-v"}},
  };
  for (const json& args : refused) {
    EXPECT_FALSE(call_local("process:execute", args).has_value()) << args.dump();
  }
  // A well-formed request, refused because of its origin alone.
  EXPECT_FALSE(call("server-logs", "http://127.0.0.1:3001", "process:execute",
                    {{"program", "binaries/node"}, {"args", {"-v"}}})
                   .has_value());
}

TEST_F(BridgeTest, ExecuteRunsTheSidecarToCompletion) {
  // Needs a sidecar that can really be run. Setting `process.exitCode` instead of calling
  // `process.exit()` lets both writes finish before the process ends with 3.
  auto ran =
      call_local("process:execute", {{"program", "binaries/node"},
                                     {"args",
                                      {"-e",
                                       "process.stdout.write('out \\u00e9'); "
                                       "process.stderr.write('err'); process.exitCode = 3"}}});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ((*ran)["code"], json(3));
  EXPECT_TRUE((*ran)["signal"].is_null());
  // The script writes U+00E9, which must arrive as the two UTF-8 bytes C3 A9.
  EXPECT_EQ((*ran)["stdout"], json("out \xC3\xA9"));
  EXPECT_EQ((*ran)["stderr"], json("err"));
}

// Only where there are signals: a program killed outright on Windows just
// has an exit code.
#ifdef SIGKILL
TEST_F(BridgeTest, ExecuteReportsTheSignalThatEndedTheSidecar) {
  // The script kills itself, so the outcome does not depend on timing. The result is the reverse
  // of a normal exit: `code` is null and `signal` holds the number, not the name.
  auto killed = call_local(
      "process:execute",
      {{"program", "binaries/node"}, {"args", {"-e", "process.kill(process.pid, 'SIGKILL')"}}});
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_TRUE((*killed)["code"].is_null());
  EXPECT_EQ((*killed)["signal"], json(SIGKILL));
}
#endif

}  // namespace
