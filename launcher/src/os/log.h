// Logging: sources write messages, a logger hands them to its sinks.
//
// The sinks are chosen where the process is composed (the standard streams,
// a log file, ...); a source is a logger and the tag its messages start
// with, so that each part of the program names its tag once and says only
// what it has to say. Every message goes out as one block of whole lines,
// and each stream's blocks go to every sink one at a time, in the same
// order: lines written from different threads (the setup sequence, the
// output relay) interleave only at line boundaries, and a sink sees a
// stream's lines in the order the others see them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace os {

enum class LogStream : std::uint8_t { Stdout, Stderr };

// Where logged lines go. `lines` is one or more lines, each ended by its
// line feed; a sink is called with the stream's lock held, so it must not
// log itself.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogStream stream, std::string_view lines) = 0;
  // Writes out whatever it holds back; from then on each block as it
  // comes (the process may end at any moment).
  virtual void finish() {}
};

// The process's standard output and standard error. Write errors are
// swallowed: with no reader the lines are simply lost.
class StandardStreams final : public LogSink {
 public:
  void write(LogStream stream, std::string_view lines) override;
};

// The one sink of standard streams the process has, as it has one of each
// stream.
StandardStreams& standard_streams();

class Logger {
 public:
  // The sinks must outlive the logger.
  explicit Logger(std::vector<LogSink*> sinks) : sinks_(std::move(sinks)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Hands `lines` (each ended by its line feed) to every sink in turn.
  void write(LogStream stream, std::string_view lines) const;
  // Finishes every sink (LogSink::finish).
  void finish() const;

 private:
  std::vector<LogSink*> sinks_;
  mutable std::mutex locks_[2];  // one per stream
};

// A logger with the standard streams alone: for a part used without the
// composition that chooses the sinks (a test, a tool).
const Logger& standard_logger();

// One source of messages: its logger, and the tag each message starts with.
// Cheap to copy; the logger must outlive it.
class Log {
 public:
  // Untagged, to the standard streams.
  Log() : Log(standard_logger()) {}
  explicit Log(const Logger& logger, std::string tag = {})
      : logger_(&logger), tag_(std::move(tag)) {}

  // The tag, the message and a line feed, as one block.
  void out(std::string_view message) const { line(LogStream::Stdout, message); }
  void err(std::string_view message) const { line(LogStream::Stderr, message); }
  // Lines already made, each ended by its line feed (the relay's).
  void block(LogStream stream, std::string_view lines) const {
    if (!lines.empty()) logger_->write(stream, lines);
  }

  const std::string& tag() const { return tag_; }
  const Logger& logger() const { return *logger_; }

 private:
  void line(LogStream stream, std::string_view message) const;

  const Logger* logger_;
  std::string tag_;
};

// Prepares the process for logging: makes sure descriptors 0, 1 and 2 are
// open (on /dev/null when the launcher was started without them, so no file
// opened later can take their place and receive log lines) and ignores
// SIGPIPE, so that a reader that goes away never takes the launcher down.
void init_logging();

namespace detail {

// One write of `lines` to the stream, whole, however often the system takes
// part of it; an error drops the rest. One implementation per OS.
void write_standard_stream(LogStream stream, std::string_view lines);

}  // namespace detail

}  // namespace os
