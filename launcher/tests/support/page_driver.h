// Driving the real page of an in-process shell from a test: the GLib main
// loop iterated until a condition holds, and the page's scripts run.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/window.h"

namespace testing_support {

// Iterates the shell's main loop until `done()` holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up, so that the blocking iteration re-checks `done`.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

// Runs `body` as an async function in the window's page; its result as JSON
// text.
inline shell::ScriptResult evaluate_in(
    shell::Window& window, const std::string& body,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // Shared with the callback, which may still come after a timeout.
  auto result = std::make_shared<std::optional<shell::ScriptResult>>();
  window.evaluate_script(body, [result](shell::ScriptResult r) { *result = std::move(r); });
  if (!pump_until([&] { return result->has_value(); }, timeout)) {
    return std::unexpected("script timed out");
  }
  return **result;
}

// Waits until the page's script gives `expected`.
inline bool page_reaches(shell::Window& window, const std::string& body,
                         const std::string& expected) {
  std::string last;
  const bool reached = pump_until([&] {
    // A script sent while a navigation replaces the page is never answered.
    auto r = evaluate_in(window, body, std::chrono::milliseconds(500));
    last = r ? *r : "error: " + r.error();
    return last == expected;
  });
  if (!reached) ADD_FAILURE() << body << "\n  last: " << last << "\n  wanted: " << expected;
  return reached;
}

}  // namespace testing_support
