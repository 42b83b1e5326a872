// Line-atomic logging on standard output and standard error.
//
// Every message goes out as one write of the message and its line feed while
// that stream's lock is held, so lines written from different threads (the
// setup sequence, the output relay) interleave only at message boundaries.
// Once a log file is started (os/log_file.h), the same bytes go to it too.
#pragma once

#include <string_view>

namespace os {

// Prepares the process for logging: makes sure descriptors 0, 1 and 2 are
// open (on /dev/null when the launcher was started without them, so no file
// opened later can take their place and receive log lines) and ignores
// SIGPIPE, so that a reader that goes away never takes the launcher down.
void init_logging();

// Writes `message` and a line feed to standard output / standard error.
// Write errors are swallowed: with no reader the lines are simply lost.
void log_out(std::string_view message);
void log_err(std::string_view message);

// Writes several messages, each already ended by its line feed, in one write
// under the stream's lock: for a flood of lines that are ready together.
void log_out_block(std::string_view lines);
void log_err_block(std::string_view lines);

}  // namespace os
