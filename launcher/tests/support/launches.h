// For the end-to-end suites that run real backends (tests/fixtures/backend.js,
// found in FIXTURES_DIR): launchers started over the test's installation,
// each backend recording how it was started, and none of them outliving the
// test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/launched.h"
#include "support/processes.h"

namespace testing_support {

class LaunchesTest : public InstallationTest {
 protected:
  LaunchesTest(const std::string& suite, std::string install_name)
      : InstallationTest(suite, std::move(install_name),
                         read_text(std::filesystem::path(FIXTURES_DIR) / "backend.js")) {}

  void TearDown() override { stop_all(); }

  // Starts a launcher; `settings` go over its environment, the backend's
  // among them, and the backend records how it was started.
  Launched& launch(const Settings& settings = {}) {
    Settings env = environment();
    env["WENDRA_TEST_RECORD"] =
        (root_ / ("record-" + std::to_string(runs_.size()) + ".json")).string();
    for (const auto& [name, value] : settings) env[name] = value;
    runs_.push_back({std::make_unique<Launched>(launcher_path(), env), *env["WENDRA_TEST_RECORD"]});
    return *runs_.back().launcher;
  }

  // How the backend of `launcher` was started; null when it never said.
  nlohmann::json record(const Launched& launcher,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto run =
        std::ranges::find_if(runs_, [&](const Run& r) { return r.launcher.get() == &launcher; });
    if (!eventually([&] { return std::filesystem::exists(run->record); }, timeout)) return nullptr;
    return nlohmann::json::parse(read_text(run->record), nullptr, false);
  }

  pid_t backend_pid(const Launched& launcher,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const nlohmann::json started = record(launcher, timeout);
    return started.is_object() ? started["pid"].get<pid_t>() : 0;
  }

  // Kills every launcher and waits for its backend to go, so that the next
  // launcher finds its ports free again.
  void stop_all() {
    for (Run& run : runs_) {
      const pid_t backend = backend_pid(*run.launcher, std::chrono::milliseconds(0));
      run.launcher.reset();
      if (backend > 0 && !all_gone_within({backend}, std::chrono::seconds(5))) {
        ADD_FAILURE() << "backend " << backend << " outlived its launcher";
        ::kill(backend, SIGKILL);
      }
    }
    runs_.clear();
  }

  struct Run {
    std::unique_ptr<Launched> launcher;
    std::filesystem::path record;
  };
  std::vector<Run> runs_;
};

}  // namespace testing_support
