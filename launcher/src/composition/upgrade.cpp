/*
 * Both ends of the handover run through one environment variable. In the running launcher, a
 * settled change goes from the watch's thread through post() to installation_changed(), whose
 * detached task runs installed_version() and posts the answer back to hand_over(). In the started
 * program, take_handover() reads the variable and either prints the version and exits or returns
 * the succession. InstallationWatch in the shell's state ties the steps together: without a watch,
 * or once replacing is set, a change leads nowhere.
 */
#include "composition/upgrade.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/logs.h"
#include "app/manifest.h"
#include "app/state.h"
#include "os/log.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/text.h"
#include "shell/shell.h"

namespace composition {
namespace {

std::string product() { return std::string(app::app_manifest.product_name); }

// What the version query answers: the product's name and its version.
std::string version_answer() { return product() + " " + std::string(app::app_manifest.version); }

// The whole text must be one decimal number that fits 32 bits: "80" gives 80, while "", "80a",
// "-1" and an overflowing number give none.
std::optional<std::uint32_t> number_in(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void say_kept(const os::Log& log, const std::string& why) {
  log.err(product() + "'s installation has changed, but its new version cannot start: " + why +
          "; this version keeps running");
}

// The new version answered: it is started as the successor, which waits
// for this launcher to end, and this launcher ends as on Quit.
void hand_over(shell::Shell& shell, const std::filesystem::path& program,
               const std::string& version) {
  InstallationWatch& watching = shell.state<InstallationWatch>();
  // Stopped by an exit request that came meanwhile.
  if (watching.replacing || !watching.watch) return;
  // The port is read at this moment, so the successor is told the one the backend has now.
  const app::Succession succession{os::current_process_id(),
                                   shell.state<app::AppState>().backend.get().port};
  auto started = os::start_independent(
      {program, {}, std::nullopt, {{kHandoverVariable, succession_text(succession)}}});
  if (!started) {
    say_kept(
        app::logs_of(shell).launcher,
        "cannot start " + os::diagnostic_form(os::path_text(program)) + ": " + started.error());
    return;
  }
  // Set only after the start succeeded, so a failed one leaves later changes free to try again.
  watching.replacing = true;
  app::logs_of(shell).launcher.out(product() + " was updated to version " + version +
                                   ": stopping the server and restarting as the new version (pid " +
                                   std::to_string(*started) + ")");
  shell.request_exit();
}

}  // namespace

std::string succession_text(const app::Succession& succession) {
  return std::to_string(succession.predecessor) + ":" + std::to_string(succession.port);
}

// "4242:8080" gives predecessor 4242 and port 8080. Port 0 is accepted, but pid 0 is refused,
// since claim_instance() takes 0 to mean that there is no predecessor.
std::optional<app::Succession> parse_succession(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = number_in(text.substr(0, colon));
  const auto port = number_in(text.substr(colon + 1));
  if (!pid || *pid == 0 || !port || *port > 65535) return std::nullopt;
  return app::Succession{*pid, static_cast<std::uint16_t>(*port)};
}

app::Succession take_handover() {
  const char* value = std::getenv(kHandoverVariable);
  if (value == nullptr) return {};
  const std::string text = value;
  // The text was copied first because the pointer from getenv may not outlive a change to the
  // environment.
  os::remove_from_environment(kHandoverVariable);
  if (text == kVersionQuery) {
    std::printf("%s\n", version_answer().c_str());
    std::fflush(stdout);
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush before
    // it.
    std::_Exit(EXIT_SUCCESS);
  }
  // A malformed value counts as no handover, and the launcher starts with a default Succession.
  return parse_succession(text).value_or(app::Succession{});
}

std::expected<std::string, std::string> installed_version(const std::filesystem::path& program) {
  const std::string named = os::diagnostic_form(os::path_text(program));
  auto spawned = os::spawn({program, {}, std::nullopt, {{kHandoverVariable, kVersionQuery}}});
  if (!spawned) return std::unexpected("cannot start " + named + ": " + spawned.error());
  if (!spawned->child.wait_for_end(kVersionPatience)) {
    [[maybe_unused]] auto killed = spawned->child.kill();
    return std::unexpected(named + " did not tell its version within " +
                           std::to_string(kVersionPatience.count()) + " s");
  }
  std::string out;
  os::Termination end;
  // Gathers standard output until the events run out. The size is tested before a line is added,
  // so the last one may carry the text past 4096 bytes.
  while (spawned->events.next_events([&](const os::ProcessEventView& event) {
    if (event.kind == os::ProcessEvent::Kind::StdoutLine && out.size() < 4096) {
      out += event.data;
    } else if (event.kind == os::ProcessEvent::Kind::Terminated) {
      end = event.termination;
    }
  })) {
  }
  // An empty exit_code also differs from 0, so an end by signal is caught here too.
  if (end.exit_code != 0) {
    return std::unexpected(
        named + (end.signal ? " was ended by signal " + std::to_string(*end.signal)
                            : " ended with code " + std::to_string(end.exit_code.value_or(-1))));
  }
  const std::string prefix = product() + " ";
  // The last test refuses an answer with nothing between prefix and newline. "Wendra Server
  // 0.1.1\n" has 20 characters and a prefix of 14, which leaves the 5 of "0.1.1".
  if (!out.starts_with(prefix) || !out.ends_with("\n") || out.size() == prefix.size() + 1) {
    return std::unexpected(named + " did not tell its version (it said " +
                           os::diagnostic_form(out) + ")");
  }
  return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

void watch_installation(shell::Shell& shell) {
  auto program = os::executable_path();
  if (!program) return;  // the start has said why already, where it looked for its files
  const std::filesystem::path dir = program->parent_path();
  // The callback comes on the watch's own thread, so it only posts the work.
  auto started = os::DirectoryWatch::start(
      {dir, dir / "resources", dir / "resources" / "server-dist"}, kInstallationQuiet,
      [&shell] { shell.post([&shell] { installation_changed(shell); }); });
  if (!started) {
    app::logs_of(shell).launcher.err("An update of " + product() +
                                     " will not be noticed while it runs: " + started.error());
    return;
  }
  shell.state<InstallationWatch>().watch.emplace(std::move(*started));
}

void installation_changed(shell::Shell& shell) {
  const InstallationWatch& watching = shell.state<InstallationWatch>();
  // hand_over() tests this again: two changes may each have a query under way, and only the first
  // to arrive may start a successor.
  if (watching.replacing || !watching.watch) return;
  auto program = os::executable_path();
  if (!program) return;
  // The query may take seconds; the main thread goes on meanwhile.
  shell.tasks().spawn_detached([&shell, program = *program] {
    auto version = installed_version(program);
    shell.post([&shell, program, version = std::move(version)] {
      if (!version) {
        say_kept(app::logs_of(shell).launcher, version.error());
        return;
      }
      hand_over(shell, program, *version);
    });
  });
}

}  // namespace composition
