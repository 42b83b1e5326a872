// A log sink that keeps what is logged in a file.
//
// A windowed program's standard output and error usually reach nobody, and
// the backend's output otherwise lives only in memory: once the launcher has
// ended, nothing would tell why the server did not start. So every block
// logged is also appended to a buffer that a writer thread puts into the
// file at least once a second; a launcher killed outright loses at most that
// second.
//
// Each launcher keeps the current file and the two before it
// ("NAME.log", "NAME.1.log", "NAME.2.log"); a file that reaches the size
// limit is rotated the same way, so the files never take much more than
// three times the limit. A file that cannot be written is given up (the
// settings' `given_up` is told), and logging goes on without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/log.h"

namespace os {

inline constexpr std::uintmax_t kLogFileLimit = std::uintmax_t{10} << 20;

struct LogFileSettings {
  std::filesystem::path dir;  // made by the caller
  std::string name;           // the current file is `name` + ".log"
  // The first line of every file, without its line feed: when and which
  // launcher wrote it.
  std::string first_line;
  std::uintmax_t limit = kLogFileLimit;
  std::chrono::milliseconds flush_every{1000};
  // The line (without its line feed) the file itself gets when the files
  // cannot be rotated for now: `cannot_move` names the file and why. None:
  // nothing is said.
  std::function<std::string(std::string_view cannot_move)> not_rotated;
  // Told once the file is given up (which file, and why), on whatever
  // thread found it out, holding no lock of the file's: it may log.
  std::function<void(const std::filesystem::path& file, const std::string& reason)> given_up;
};

// The file names a launcher keeps, newest first: NAME.log, NAME.1.log,
// NAME.2.log.
std::filesystem::path log_file_name(std::string_view name, int generation);

namespace detail {

// Moves the file at `from` to `to`, over what is there; a `from` that does
// not exist is no failure. A file another program holds open only for a
// moment (a virus scanner, an indexer) is waited for briefly. One
// implementation per OS.
std::expected<void, std::string> move_log_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// A file the log is written to, opened for this process only: readable and
// writable by the user alone, not inherited by children. One implementation
// per OS.
class LogFileWriter {
 public:
  static std::expected<LogFileWriter, std::string> create(const std::filesystem::path& path);
  // The file at `path` (made when there is none), written after what it
  // holds.
  static std::expected<LogFileWriter, std::string> append_to(const std::filesystem::path& path);
  LogFileWriter(LogFileWriter&& other) noexcept;
  LogFileWriter& operator=(LogFileWriter&& other) noexcept;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  ~LogFileWriter();

  std::expected<void, std::string> write(std::string_view data);

 private:
  explicit LogFileWriter(std::intptr_t handle) : handle_(handle) {}
  void close();
  // The one step of closing that differs by OS.
  static void close_handle(std::intptr_t handle);
  std::intptr_t handle_ = -1;  // an fd, or a HANDLE; -1: none
};

}  // namespace detail

// One log file and the thread that writes it.
class LogFile final : public LogSink {
 public:
  LogFile() = default;
  ~LogFile() override { finish(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Takes a block of lines, from either stream. Until the start they are
  // held for the file (up to 1 MiB); then they go to the buffer the writer
  // empties.
  void write(LogStream stream, std::string_view lines) override;
  void copy(std::string_view lines);
  // Rotates the files earlier runs left, makes a new one with the first line
  // and what was held, and starts the writer. The file's path, or why there
  // is none (then nothing more is kept).
  std::expected<std::filesystem::path, std::string> start(LogFileSettings settings);
  // No file will be started: lets go of what was held.
  void forget();
  // The file being written; none before the start and once it is given up.
  std::optional<std::filesystem::path> current() const;
  // Writes out everything taken so far and ends the writer; from then on
  // each block is written as it comes.
  void finish() override;

 private:
  enum class Mode {
    Holding,    // no file yet: lines are held for it
    Buffering,  // lines go to the buffer, the writer thread to the file
    Direct,     // after the finish: each block is written as it comes
    Off,        // no file, for good
  };

  void run();
  std::expected<void, std::string> open_new(bool continued);
  std::expected<void, std::string> put(std::string_view data);
  // Gives the file up; `guard` is released before the reason is logged.
  void give_up(std::unique_lock<std::mutex>& guard, const std::string& reason);
  void let_go();

  mutable std::mutex lock_;
  std::condition_variable wake_;  // the writer: lines came, or the finish
  std::condition_variable room_;  // loggers waiting for the writer
  // Read without the lock on every block, so that a process without a file
  // pays one load for it.
  std::atomic<bool> wanted_{true};
  Mode mode_ = Mode::Holding;
  std::string buffer_;
  std::string spare_;  // the writer's half of the double buffer
  bool stopping_ = false;
  std::thread writer_;
  std::filesystem::path path_;

  // The file itself: the writer thread's alone while it runs, and under the
  // lock before it starts and after it ended.
  LogFileSettings settings_;
  std::optional<detail::LogFileWriter> file_;
  std::uintmax_t size_ = 0;
  std::uintmax_t first_line_size_ = 0;
};

}  // namespace os
