// The desktop's channel between two starts of one application: a start that
// finds the application already running asks the running process to open
// itself, and the running process answers with a number of its choosing.
// Linux: a method on the session bus; Windows: a registered message to the
// running process's hidden window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

class Shell;

// What the running process does when asked to open, on the main thread:
// `answer` works out the number that goes back to the asking start, then
// `open` does what the start asked for. Windows sends the answer back before
// the opening, which may take its time or call out to other processes (a
// browser, a web view) that the asking start would otherwise be waiting on.
struct OpenHandler {
  std::function<std::uint32_t(Shell&)> answer;
  std::function<void(Shell&)> open;
};

// Asks the process `pid`, running the application `identifier` in this
// user's session, to open, and waits up to `timeout` for its answer. The
// error says why no answer came: the process has not yet offered the
// channel, does not answer in time, or is not reachable at all.
std::expected<std::uint32_t, std::string> ask_to_open(std::string_view identifier,
                                                      std::uint32_t pid,
                                                      std::chrono::milliseconds timeout);

}  // namespace shell
