#include "os/log.h"

namespace os {

void Logger::write(LogStream stream, std::string_view lines) const {
  const std::lock_guard guard(locks_[stream == LogStream::Stderr ? 1 : 0]);
  for (LogSink* sink : sinks_) sink->write(stream, lines);
}

// Without the streams' locks: a sink that gives up while it finishes (a log
// file that cannot be written) says so through the logger.
void Logger::finish() const {
  for (LogSink* sink : sinks_) sink->finish();
}

void StandardStreams::write(LogStream stream, std::string_view lines) {
  // Its own lock per stream as well as the logger's: two loggers may share
  // the streams (a test's and the standard one).
  static std::mutex locks[2];
  const std::lock_guard guard(locks[stream == LogStream::Stderr ? 1 : 0]);
  detail::write_standard_stream(stream, lines);
}

StandardStreams& standard_streams() {
  static StandardStreams* const streams = new StandardStreams;
  return *streams;
}

const Logger& standard_logger() {
  // Never destroyed: threads may still log while the process ends.
  static const Logger* const logger = new Logger({&standard_streams()});
  return *logger;
}

void Log::line(LogStream stream, std::string_view message) const {
  std::string line;
  line.reserve(tag_.size() + message.size() + 1);
  line.append(tag_);
  line.append(message);
  line.push_back('\n');
  logger_->write(stream, line);
}

}  // namespace os
