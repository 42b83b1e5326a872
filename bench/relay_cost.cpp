// The relay alone, for the benchmark's figures of what it costs per line:
// `cat FILE` stands in for the backend, and its lines go through
// backend::start_relay as the launcher runs it (a task of its own, the log)
// onto this program's standard output. With --without-log the relay is given
// no log, as it was before it kept one, so that one run compares the two.
// With --log-file, everything written also goes to a log file in DIR, as the
// launcher keeps one; the file is finished before the program ends.
//
//   relay_cost FILE [--without-log | --log-file DIR]
//
// Prints one line of JSON on standard error once the relay has ended:
// {"seconds": from the start of `cat` to the relay's end, "kept": entries in
// the log, "bytes": the log's measure of its bound}. bench/run.js runs it
// natively for lines per second and under callgrind for instructions.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "app/log_ring.h"
#include "app/logs.h"
#include "backend/relay.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/process.h"
#include "os/tasks.h"

int main(int argc, char** argv) {
  const std::string_view option = argc > 2 ? argv[2] : "";
  const bool log_file = argc == 4 && option == "--log-file";
  const bool without_log = argc == 3 && option == "--without-log";
  if (argc != 2 && !log_file && !without_log) {
    std::fprintf(stderr, "usage: relay_cost FILE [--without-log | --log-file DIR]\n");
    return 2;
  }
  os::init_logging();
  // The sinks as the launcher composes them: the standard streams, and the
  // log file when there is one.
  os::LogFile file;
  std::vector<os::LogSink*> sinks{&os::standard_streams()};
  if (log_file) {
    auto started = file.start({.dir = argv[3], .name = "relay-cost", .first_line = "relay_cost"});
    if (!started) {
      std::fprintf(stderr, "relay_cost: %s\n", started.error().c_str());
      return 1;
    }
    sinks.push_back(&file);
  }
  const os::Logger logger(std::move(sinks));
  const app::Logs logs(logger, &file);
  app::LogRing log;
  os::TaskRunner tasks;

  const auto began = std::chrono::steady_clock::now();
  auto spawned = os::spawn({.program = "/bin/cat", .args = {argv[1]}});
  if (!spawned) {
    std::fprintf(stderr, "relay_cost: %s\n", spawned.error().c_str());
    return 1;
  }
  backend::start_relay(tasks, std::move(spawned->events),
                       {.launcher = logs.launcher, .ring = without_log ? nullptr : &log}, nullptr);
  // The relay's task ends once the runner has delivered cat's end.
  if (!tasks.wait_idle(std::chrono::minutes(30))) {
    std::fprintf(stderr, "relay_cost: the relay did not end\n");
    return 1;
  }
  file.finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::fprintf(stderr, "{\"seconds\": %.6f, \"kept\": %zu, \"bytes\": %zu}\n", took.count(),
               log.size(), log.bytes());
  return 0;
}
