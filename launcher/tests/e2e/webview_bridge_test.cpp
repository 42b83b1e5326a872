// The real shell with the real start page in WebKitGTK: the bridge as page
// script sees it. Runs inside the shell's own event loop: the setup hook runs
// the tests, pumping the loop while each waits for the page.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/manifest.h"
#include "app/state.h"
#include "backend/process_world.h"
#include "composition/command_handler.h"
#include "composition/log_keeping.h"
#include "os/log.h"
#include "presentation/presentation.h"
#include "os/unique_fd.h"
#include "shell/shell.h"
#include "shell/modules/notification_module.h"
#include "shell/modules/process_module.h"
#include "support/module_grants.h"
#include "support/browser.h"
#include "support/launched.h"
#include "support/page_driver.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs end-to-end checks of the page-to-shell bridge against a live window. main gives the process
// a fresh home, builds the shell and, from its setup hook, stores the shell in the_app and runs
// the suite. Tests reach the window through that pointer, evaluate script in the page and compare
// the JSON text that comes back. They share one window, page and AppState, so order matters: the
// first test shows the window the others use, and a test that changes the port or leaves the start
// page has to put it back.
shell::Shell* the_app = nullptr;

// Looks the window up on each call and aborts if it is gone, so callers may use the reference
// without a null check.
shell::Window& main_window() {
  shell::Window* window = the_app->window(app::kMainWindowLabel);
  if (window == nullptr) std::abort();
  return *window;
}

using testing_support::pump_until;

// The body may use both return and await. A returned string arrives as JSON, with its quotes,
// which is why expected values look like "\"undefined\"".
shell::ScriptResult eval(const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return testing_support::evaluate_in(main_window(), body, timeout);
}

bool page_reaches(const std::string& body, const std::string& expected) {
  return testing_support::page_reaches(main_window(), body, expected);
}

// /proc/self/maps lists each file mapped into the process, so the library's name appears there
// only once it has been loaded.
bool webkit_is_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libwebkit2gtk") != std::string::npos;
}

// The outcome of a bridge call made by page script: its JSON answer with its
// JavaScript type, or "rejected: <message>".
std::string page_invoke(const std::string& command, const std::string& args_json = "{}") {
  // The command goes through a JSON dump, which quotes and escapes it into a valid script string.
  // args_json is pasted in as it stands, so it is read as a script expression and may have
  // unquoted keys, as in {program: "/bin/sh"}. A call that resolves to null gives ["object",null],
  // since typeof null is "object".
  auto r = eval("try { const v = await window.kivo.invoke(" + nlohmann::json(command).dump() +
                ", " + args_json +
                "); return [typeof v, v]; }"
                " catch (e) { return 'rejected: ' + e.message; }");
  return r ? *r : "error: " + r.error();
}

TEST(WebView, IsCreatedOnlyWhenTheWindowIsFirstShown) {
  EXPECT_FALSE(main_window().is_visible());
  // Has to come before show(): once the library is mapped, this process can no longer tell lazy
  // loading from loading at startup.
  EXPECT_FALSE(webkit_is_mapped()) << "WebKitGTK was loaded before the window was shown";
  ASSERT_TRUE(main_window().show().has_value());
  EXPECT_TRUE(webkit_is_mapped());
  EXPECT_TRUE(
      page_reaches("return document.readyState + ' ' + location.href + ' ' + document.title",
                   "\"complete kivo://localhost/index.html Wendra Node\""));
  EXPECT_EQ(eval("return document.querySelector('h1').textContent").value_or(""),
            "\"🦉 Wendra Server\"");
}

TEST(WebView, StartPageShowsTheAnsweredPort) {
  // As the setup sequence leaves it once the backend listens.
  the_app->state<app::AppState>().backend.set({.status = {app::BackendStatus::State::Ready, {}}});
  EXPECT_TRUE(
      page_reaches("return document.getElementById('status').textContent + '|' + "
                   "document.getElementById('port').textContent",
                   "\"✓ Backend ready!|Running on localhost:3001\""));
}

TEST(WebView, LauncherCommandsAnswerWithTheirJsonTypes) {
  EXPECT_EQ(page_invoke("get_backend_port"), R"(["number",3001])");
  EXPECT_EQ(page_invoke("get_backend_url"), R"(["string","http://localhost:3001"])");
  the_app->state<app::AppState>().backend.set({.port = 3007});
  EXPECT_EQ(page_invoke("get_backend_url"), R"(["string","http://localhost:3007"])");
  the_app->state<app::AppState>().backend.set({.port = 3001});
}

// The controls' commands, as the window's page calls them: start at login
// through the setting the launcher is given, the others refused with the
// reason while they cannot act.
TEST(WebView, ControlCommandsAnswerWithTheSettingOrTheReason) {
  EXPECT_EQ(page_invoke("get_start_at_login"),
            "\"rejected: the launcher cannot tell how it starts at login\"");
  bool stored = true;
  the_app->state<presentation::Shown>().start_at_login = {
      .read = [&]() -> std::expected<bool, std::string> { return stored; },
      .write = [&](bool enabled) -> std::expected<void, std::string> {
        stored = enabled;
        return {};
      }};
  EXPECT_EQ(page_invoke("get_start_at_login"), R"(["object",{"enabled":true}])");
  EXPECT_EQ(page_invoke("set_start_at_login", "{enabled: false}"),
            R"(["object",{"enabled":false}])");
  EXPECT_FALSE(stored);
  EXPECT_EQ(page_invoke("set_start_at_login", "{enabled: 'no'}"),
            R"("rejected: set_start_at_login expects {\"enabled\": true | false}")");
  EXPECT_FALSE(stored);
  the_app->state<presentation::Shown>().start_at_login = {};

  // No backend runs here: nothing to open, and no supervisor to restart it.
  the_app->state<app::AppState>().backend.set({.status = {app::BackendStatus::State::Failed, "x"}});
  EXPECT_EQ(page_invoke("open_in_browser"), "\"rejected: the server is not ready\"");
  EXPECT_EQ(page_invoke("restart_server"), "\"rejected: the server has not been started yet\"");
  the_app->state<app::AppState>().backend.set({});
}

TEST(WebView, UnknownCommandIsRefusedWithNotFound) {
  // Differs from the real command only in its capital P, so this also pins down that names are
  // matched by case.
  EXPECT_EQ(page_invoke("get_backend_Port"), "\"rejected: command get_backend_Port not found\"");
}

TEST(WebView, ExecuteRunsOnlyTheSidecar) {
  EXPECT_EQ(page_invoke("process:execute", R"({program: "/bin/sh", args: ["-c", "id"]})"),
            "\"rejected: program \\\"/bin/sh\\\" is not allowed by the scope of execute\"");
  // The allowed program really runs: 6 * 7 prints 42 and console.log adds the newline, with exit
  // code 0 and no signal.
  auto ran = eval(
      "const r = await window.kivo.invoke('process:execute',"
      " {program: 'binaries/node', args: ['-e', 'console.log(6 * 7)']});"
      " return [r.code, r.signal, r.stdout];");
  EXPECT_EQ(ran.value_or(ran.error()), R"([0,null,"42\n"])");
}

TEST(WebView, ProfileIsKeptInTheUsersStateDirectory) {
  ASSERT_TRUE(eval("localStorage.setItem('kept', 'yes'); return true").has_value());
  const std::filesystem::path profile =
      std::filesystem::path(std::getenv("HOME")) / ".local/state/dev.wendra.server";
  // Polled, since the directory may appear only later. is_directory is asked first and reports a
  // missing path through the error code, so an early round yields false instead of throwing.
  EXPECT_TRUE(pump_until([&] {
    std::error_code error;
    return std::filesystem::is_directory(profile, error) &&
           !std::filesystem::is_empty(profile, error);
  })) << profile;
}

TEST(WebView, NotificationsGoToTheDesktopsService) {
  // No notification service on the bus yet: the page is told so.
  const std::string notify =
      R"({title: "Wendra Server", body: "Backend ready on port 3001 \u2713"})";
  // Has to run before the daemon starts, as the rejection depends on no service being there. Only
  // the prefix is compared; the rest of the message is left open.
  const std::string without = page_invoke("notification:notify", notify);
  EXPECT_TRUE(without.starts_with("\"rejected: notification not shown: ")) << without;

  testing_support::Launched daemon("/usr/lib/notification-daemon/notification-daemon", {});
  std::string with;
  // The daemon needs time to get onto the bus, so the whole call is repeated until it resolves.
  // The last answer stays in `with` for the failure message.
  EXPECT_TRUE(pump_until([&] {
    with = page_invoke("notification:notify", notify);
    return with == R"(["object",null])";
  })) << with;
}

TEST(WebView, PageScriptCannotReachTheNativeHandler) {
  // The && chain stops at the first missing link, so the result is "undefined" whether the handler
  // alone or the whole webkit object is absent.
  EXPECT_EQ(eval("return typeof (window.webkit && window.webkit.messageHandlers &&"
                 " window.webkit.messageHandlers.kivo)")
                .value_or(""),
            "\"undefined\"");
}

// The log file's folder opens in the user's file manager, as GIO finds it
// (xdg-open's choice).
TEST(WebView, TheLogFilesFolderOpensInTheFileManager) {
  const fs::path logs = fs::path(std::getenv("HOME")) / ".local/state/dev.wendra.server/logs";
  EXPECT_EQ(page_invoke("get_log_file"),
            "[\"object\"," +
                nlohmann::json({{"path", (logs / "wendra-server.log").string()}}).dump() + "]");
  testing_support::TempDir dir("wendra-webview-folder");
  // Has to be installed before the command runs. It writes its desktop entry and default under
  // HOME's .local/share and .config, which GIO consults because main cleared the XDG variables
  // that would point elsewhere.
  const fs::path opened = testing_support::install_recording_browser(std::getenv("HOME"),
                                                                     dir.path(), "inode/directory");
  EXPECT_EQ(page_invoke("open_log_folder"), "[\"object\",null]");
  // The command's answer does not wait for the script, so its output file is polled for.
  EXPECT_TRUE(pump_until([&] { return fs::exists(opened); })) << "nothing was opened";
  std::ifstream in(opened);
  std::string line;
  std::getline(in, line);
  // GIO hands a local folder over by its path.
  EXPECT_EQ(line, logs.string());
}

// The page is served with its policy: its own script runs (every test
// here), but script it did not carry does not, however it got in.
TEST(WebView, ThePagesPolicyBlocksScriptThePageDidNotCarry) {
  // The listener is added before the script element, or the report could be missed. The directive
  // is cut to its first two parts, so script-src-elem and script-src both read as script-src. The
  // 5 second fallback is shorter than eval's 20, so a missing report shows up as 'no report'
  // rather than as a timeout.
  EXPECT_EQ(eval("const reported = new Promise((resolve) => {"
                 "  document.addEventListener('securitypolicyviolation',"
                 "    (e) => resolve(e.effectiveDirective.split('-').slice(0, 2).join('-')),"
                 "    { once: true });"
                 "  setTimeout(() => resolve('no report'), 5000);"
                 "});"
                 "const s = document.createElement('script');"
                 "s.textContent = 'window.__injected = true';"
                 "document.body.append(s);"
                 "return typeof window.__injected + ' ' + await reported;")
                .value_or(""),
            "\"undefined script-src\"");
  EXPECT_EQ(eval("try { eval('1'); return 'ran'; } catch (e) { return e.name; }").value_or(""),
            "\"EvalError\"");
}

// A page of the loopback address stands for the backend's own pages, which
// the capability does not cover.
class TinyHttpServer {
 public:
  TinyHttpServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  // How many requests have come.
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      os::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      // A browser may connect ahead of a request it then never sends.
      const timeval patience{.tv_sec = 1, .tv_usec = 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char buffer[4096];
      std::string request;
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::read(client.get(), buffer, sizeof buffer)) > 0) {
        request.append(buffer, n);
      }
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      ++requests_;
      const std::string body = "<!DOCTYPE html><title>elsewhere</title><p>not the launcher</p>";
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto written = ::write(client.get(), response.data(), response.size());
    }
  }

  os::UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(WebView, PagesOfAnotherOriginAreRefused) {
  TinyHttpServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(main_window().navigate(origin + "/").has_value());
  // The origin is checked along with the load state because the previous page would also answer
  // "complete".
  ASSERT_TRUE(page_reaches("return document.readyState + ' ' + location.origin",
                           "\"complete " + origin + "\""));
  for (const char* command :
       {"get_backend_port", "get_backend_url", "notification:is_permission_granted"}) {
    EXPECT_EQ(page_invoke(command), "\"rejected: command " + std::string(command) +
                                        " not allowed: no capability covers this page\"");
  }
  // The start page may run this same program, so the refusal here comes from the page's origin and
  // not from the program scope.
  EXPECT_EQ(page_invoke("process:execute", R"({program: "binaries/node", args: ["-v"]})"),
            "\"rejected: command process:execute not allowed: no capability covers this page\"");

  // Back home, the same calls are answered again.
  ASSERT_TRUE(main_window().navigate("kivo://localhost/index.html").has_value());
  ASSERT_TRUE(page_reaches("return document.readyState + ' ' + location.origin",
                           "\"complete kivo://localhost\""));
  // Shows that the refusal follows the page currently loaded and does not stick to the window.
  EXPECT_EQ(page_invoke("get_backend_port"), R"(["number",3001])");
}

// The page itself cannot take the window elsewhere: a script's navigation
// of itself or of a frame, a link it follows, and any window it opens are
// refused, and the other origin is never asked for anything.
TEST(WebView, ThePageNeverLeavesItsOriginNorOpensWindows) {
  TinyHttpServer server;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(main_window().navigate("kivo://localhost/index.html").has_value());
  ASSERT_TRUE(page_reaches("return document.readyState + ' ' + location.origin",
                           "\"complete kivo://localhost\""));
  const std::string target = nlohmann::json(elsewhere).dump();
  EXPECT_EQ(eval("return window.open(" + target + ") === null").value_or(""), "true");
  EXPECT_TRUE(eval("const a = document.createElement('a'); a.href = " + target +
                   "; a.target = '_blank'; document.body.append(a); a.click(); a.remove();"
                   " const f = document.createElement('iframe'); f.src = " +
                   target + "; document.body.append(f); location.href = " + target +
                   "; return true")
                  .has_value());
  // Given the time such a load takes, the page is still the launcher's.
  EXPECT_EQ(eval("await new Promise((r) => setTimeout(r, 500)); document.querySelector('iframe')"
                 "?.remove(); return location.origin")
                .value_or(""),
            "\"kivo://localhost\"");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(page_invoke("get_backend_port"), R"(["number",3001])");
}

}  // namespace

int main(int argc, char** argv) {
  // The page's calls of the modules' commands are tested here: they are
  // granted, as the product's page has none of them.
  static const shell::AppManifest kManifest = testing_support::with_module_grants();
  return testing_support::run_in_shell(
      argc, argv,
      {.name = "wendra-webview-home",
       .manifest = &kManifest,
       .compose =
           [](shell::Builder& builder) {
             builder.module(std::make_unique<shell::ProcessModule>())
                 .module(std::make_unique<shell::NotificationModule>())
                 .manage<backend::Lifecycle>();
           },
       .ready =
           [](shell::Shell& shell, const std::filesystem::path&) {
             the_app = &shell;
             composition::keep_log_file(shell.path(), composition::launcher_logs());
           }});
}
