// A backend that logs what a hostile web site sent it, relayed into the real
// start page in WebKitGTK. Any site in the user's browser can make a backend
// log a request path of its choosing; the page may run the Node sidecar, so
// a line that became markup could run a program. Runs inside the shell's own
// event loop, as the web view bridge test does.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/logs.h"
#include "app/manifest.h"
#include "app/state.h"
#include "backend/launch.h"
#include "backend/relay.h"
#include "composition/command_handler.h"
#include "os/log.h"
#include "presentation/presentation.h"
#include "shell/modules/notification_module.h"
#include "shell/modules/process_module.h"
#include "shell/shell.h"
#include "support/module_grants.h"
#include "support/page_driver.h"
#include "support/shell_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

shell::Shell* the_app = nullptr;
fs::path scratch;  // the suite's own home

shell::Window& main_window() {
  shell::Window* window = the_app->window(app::kMainWindowLabel);
  if (window == nullptr) std::abort();
  return *window;
}

using testing_support::pump_until;

shell::ScriptResult eval(const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return testing_support::evaluate_in(main_window(), body, timeout);
}

bool page_reaches(const std::string& body, const std::string& expected) {
  return testing_support::page_reaches(main_window(), body, expected);
}

// Page script that runs Node through the bridge to write `file`: what an
// attacker wants a log line to do.
std::string write_file_script(const fs::path& file) {
  return "window.kivo.invoke('process:execute', {program: 'binaries/node', args: ['-e', "
         "'require(`node:fs`).writeFileSync(`" +
         file.string() + "`, `ran`)']})";
}

// What the backend logs, by stream: markup whose handlers, scripts and links
// would each write `marker` if the page parsed the line.
std::vector<std::pair<std::string, std::string>> hostile_lines(const fs::path& marker) {
  const std::string run = write_file_script(marker);
  return {
      {"stdout", "GET /<img src=x onerror=\"" + run + "\"> 404"},
      {"stdout", "</pre><script>" + run + "</script>"},
      {"stderr", "<a href=\"javascript:" + run + "\">open</a>"},
      {"stderr", "<svg><image href=x onerror=\"" + run + "\"/></svg>&lt;b&gt;"},
      {"stdout", "<iframe srcdoc=\"<script>parent." + run.substr(7) + "</script>\"></iframe>"},
  };
}

TEST(HostileLog, LinesShowAsTheirTextAndRunNothing) {
  const fs::path marker = scratch / "marker";
  const fs::path control = scratch / "control";
  const auto lines = hostile_lines(marker);
  ASSERT_EQ(write_file_script(marker).find('"'), std::string::npos) << "the path breaks the markup";

  // The backend writes the lines and ends, as a backend that fails its
  // start does.
  json stdout_lines = json::array(), stderr_lines = json::array();
  for (const auto& [stream, text] : lines) {
    (stream == "stdout" ? stdout_lines : stderr_lines).push_back(text);
  }
  const fs::path entry = scratch / "index.js";
  std::ofstream(entry) << "for (const line of " << stdout_lines.dump() << ") console.log(line);\n"
                       << "for (const line of " << stderr_lines.dump() << ") console.error(line);\n"
                       << "process.exitCode = 1;\n";
  app::AppState& state = the_app->state<app::AppState>();
  auto started = backend::start_backend(the_app->path(), app::kFirstBackendPort,
                                        {.server_entry = entry,
                                         .app_data_dir = scratch,
                                         .shared_workspace = scratch / "shared-workspace",
                                         .plugins = scratch / "plugins"},
                                        app::logs_of(*the_app).launcher);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The end told as the supervisor tells it of a backend that ends before
  // it was ready.
  backend::start_relay(
      the_app->tasks(), std::move(started->events),
      {.launcher = app::logs_of(*the_app).launcher, .ring = &state.backend_log},
      [&state](const os::Termination& how) {
        state.backend.set({.status = {app::BackendStatus::State::Stopped,
                                      "exit code " + std::to_string(how.exit_code.value_or(-1))}});
      });

  ASSERT_TRUE(main_window().show().has_value());
  ASSERT_TRUE(page_reaches("return document.querySelectorAll('#log > .line').length",
                           std::to_string(lines.size())));
  EXPECT_TRUE(
      page_reaches("return document.getElementById('status').textContent + '|' + "
                   "document.getElementById('port').textContent",
                   "\"■ Backend stopped|exit code 1\""));

  // Each line as its literal text, stderr ones marked; the order between
  // the two streams is not the backend's to decide.
  auto shown = eval(
      "return [...document.getElementById('log').children].map((line) =>"
      " [line.className, line.textContent])");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  std::vector<json> got, wanted;
  for (const json& line : json::parse(*shown)) got.push_back(line);
  for (const auto& [stream, text] : lines) {
    wanted.push_back(stream == "stderr" ? json{"line err", "err " + text} : json{"line", text});
  }
  std::ranges::sort(got);
  std::ranges::sort(wanted);
  EXPECT_EQ(json(got).dump(1), json(wanted).dump(1));
  EXPECT_EQ(eval("return [...document.querySelectorAll('#log *')].map((el) => el.tagName)"
                 ".filter((tag) => tag !== 'DIV' && tag !== 'SPAN')")
                .value_or("error"),
            "[]");

  // An image that fails as the lines' would, its handler attached by the
  // test itself (the page's policy blocks handlers written into markup,
  // whoever writes them): once its file is there, any handler a log line
  // had brought to life has had its chance too.
  ASSERT_TRUE(eval("const probe = document.createElement('img'); probe.hidden = true;"
                   " probe.addEventListener('error', () => " +
                   write_file_script(control) +
                   "); probe.src = 'x'; document.body.append(probe); return true")
                  .has_value());
  EXPECT_TRUE(pump_until([&] { return fs::exists(control); })) << "the control never ran";
  EXPECT_FALSE(fs::exists(marker)) << "a log line ran a program";
}

}  // namespace

int main(int argc, char** argv) {
  // The page may start Node here, as the product's page could once: what a
  // log line brings must not run even where it would reach that far.
  static const shell::AppManifest kManifest = testing_support::with_module_grants();
  return testing_support::run_in_shell(
      argc, argv,
      {.name = "wendra-hostile-log",
       .manifest = &kManifest,
       .compose =
           [](shell::Builder& builder) {
             builder.module(std::make_unique<shell::ProcessModule>())
                 .module(std::make_unique<shell::NotificationModule>());
           },
       .ready =
           [](shell::Shell& shell, const fs::path& home) {
             the_app = &shell;
             scratch = home;
           }});
}
