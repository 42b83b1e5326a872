// For the end-to-end suites that run the real shell in the test process:
// the shell composed as the launcher composes its state and commands, with
// what the suite adds, the tests run from its setup hook on the main thread
// (the event loop turning beside them), and a home of the suite's own, so
// that the web view's profile and every XDG directory land there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/state.h"
#include "composition/command_handler.h"
#include "composition/log_keeping.h"
#include "os/log.h"
#include "presentation/presentation.h"
#include "shell/shell.h"

namespace testing_support {

struct ShellSuite {
  std::string name;  // the home is /tmp/<name>-XXXXXX
  const shell::AppManifest* manifest;
  // Adds the suite's modules and states to the composition.
  std::function<void(shell::Builder&)> compose = nullptr;
  // Told the shell and the home before the first test runs.
  std::function<void(shell::Shell&, const std::filesystem::path& home)> ready = nullptr;
};

// Runs the suite's tests in the shell; their status, or 1 when the shell
// could not be made.
inline int run_in_shell(int argc, char** argv, const ShellSuite& suite) {
  testing::InitGoogleTest(&argc, argv);
  os::init_logging();
  std::string pattern = "/tmp/" + suite.name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name :
       {"XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    ::unsetenv(name);
  }
  int status = 1;
  shell::Builder builder;
  const app::Logs& logs = composition::launcher_logs();
  builder.logger(logs.launcher.logger())
      .manage<app::Logs>(logs)
      .manage<app::AppState>()
      .manage<presentation::Shown>()
      .invoke_handler(&composition::on_command);
  if (suite.compose) suite.compose(builder);
  builder.setup([&](shell::Shell& shell) {
    if (suite.ready) suite.ready(shell, home);
    status = RUN_ALL_TESTS();
    shell.request_exit();
  });
  auto built = builder.build(*suite.manifest);
  if (!built) {
    std::fprintf(stderr, "cannot build the shell: %s\n", built.error().c_str());
    return 1;
  }
  (*built)->run_until_exit(nullptr);
  // A page's `execute` may still be handing its result to the shell: the
  // shell goes only once no task is left.
  (*built)->tasks().wait_idle(std::chrono::seconds(10));
  std::filesystem::remove_all(home);
  return status;
}

}  // namespace testing_support
