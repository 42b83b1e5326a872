// The relay alone, for the benchmark's figures of what it costs per line:
// `cat FILE` stands in for the backend, and its lines go through
// backend::start_relay exactly as the launcher runs it (its own thread, the
// shared state, the log) onto this program's standard output. Built twice
// (bench/CMakeLists.txt): as the launcher has the relay, and with the log
// left out at build time, so that one run compares the two. With
// --log-file, everything written also goes to a log file in DIR, as the
// launcher keeps one; the file is finished before the program ends.
//
//   relay_cost FILE [--log-file DIR]
//
// Prints one line of JSON on standard error once the relay has ended:
// {"seconds": from the start of `cat` to the relay's end, "kept": entries in
// the log, "bytes": the log's measure of its bound}. bench/run.js runs it
// natively for lines per second and under callgrind for instructions.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "app/manifest.h"
#include "app/state.h"
#include "backend/relay.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/process.h"
#include "shell/shell.h"
#include "support/fake_platform.h"

int main(int argc, char** argv) {
  const bool log_file = argc == 4 && std::string_view(argv[2]) == "--log-file";
  if (argc != 2 && !log_file) {
    std::fprintf(stderr, "usage: relay_cost FILE [--log-file DIR]\n");
    return 2;
  }
  os::init_logging();
  if (log_file) {
    auto started =
        os::start_log_file({.dir = argv[3], .name = "relay-cost", .first_line = "relay_cost"});
    if (!started) {
      std::fprintf(stderr, "relay_cost: %s\n", started.error().c_str());
      return 1;
    }
  } else {
    os::forget_log_file();
  }
  shell::Builder builder;
  builder.manage<app::AppState>();
  testing_support::FakePlatform* platform = nullptr;
  const auto shell = testing_support::build_fake_shell(builder, app::app_manifest, &platform);
  if (shell == nullptr) {
    std::fprintf(stderr, "relay_cost: cannot build the shell\n");
    return 1;
  }
  auto& state = shell->state<app::AppState>();

  const auto began = std::chrono::steady_clock::now();
  auto spawned = os::spawn({.program = "/bin/cat", .args = {argv[1]}});
  if (!spawned) {
    std::fprintf(stderr, "relay_cost: %s\n", spawned.error().c_str());
    return 1;
  }
  backend::start_relay(*shell, std::move(spawned->events), nullptr);
  // The relay's task ends once the runner has delivered cat's end.
  if (!shell->tasks().wait_idle(std::chrono::minutes(30))) {
    std::fprintf(stderr, "relay_cost: the relay did not end\n");
    return 1;
  }
  os::finish_log_file();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::fprintf(stderr, "{\"seconds\": %.6f, \"kept\": %zu, \"bytes\": %zu}\n", took.count(),
               state.backend_log.size(), state.backend_log.bytes());
  return 0;
}
