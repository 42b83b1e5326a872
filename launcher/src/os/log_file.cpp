#include "os/log_file.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/log.h"
#include "os/text.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// What is logged before the file's place is known (the first few lines of a
// start) is held for it, up to this much.
constexpr std::size_t kHeldLimit = std::size_t{1} << 20;
// A flood wakes the writer before its second is up...
constexpr std::size_t kWakeAt = std::size_t{1} << 20;
// ...and one the disk cannot keep up with makes the loggers wait, as a full
// pipe on standard output would, rather than grow without bound.
constexpr std::size_t kBufferLimit = std::size_t{8} << 20;
constexpr int kFilesKept = 2;

}  // namespace

void LogFile::write(LogStream, std::string_view lines) { copy(lines); }

void LogFile::copy(std::string_view lines) {
  if (!wanted_.load(std::memory_order_relaxed)) return;
  std::unique_lock guard(lock_);
  switch (mode_) {
    case Mode::Off:
      return;
    case Mode::Holding:
      if (buffer_.size() + lines.size() <= kHeldLimit) buffer_.append(lines);
      return;
    case Mode::Direct:
      if (!put(lines)) let_go();  // nobody is left to be told
      return;
    case Mode::Buffering:
      break;
  }
  room_.wait(guard, [&] { return mode_ != Mode::Buffering || buffer_.size() < kBufferLimit; });
  if (mode_ == Mode::Off) return;
  if (mode_ == Mode::Direct) {
    if (!put(lines)) let_go();
    return;
  }
  const bool was_empty = buffer_.empty();
  buffer_.append(lines);
  if (was_empty || buffer_.size() >= kWakeAt) wake_.notify_one();
}

std::expected<fs::path, std::string> LogFile::start(LogFileSettings settings) {
  std::unique_lock guard(lock_);
  if (mode_ != Mode::Holding) return std::unexpected("the log file was started already");
  settings_ = std::move(settings);
  path_ = settings_.dir / log_file_name(settings_.name, 0);
  auto begun = open_new(false);
  if (begun) begun = put(buffer_);
  if (!begun) {
    let_go();
    return std::unexpected(begun.error());
  }
  buffer_.clear();
  mode_ = Mode::Buffering;
  writer_ = std::thread([this] { run(); });
  return path_;
}

void LogFile::forget() {
  const std::lock_guard guard(lock_);
  if (mode_ == Mode::Holding) let_go();
}

std::optional<fs::path> LogFile::current() const {
  const std::lock_guard guard(lock_);
  if (mode_ == Mode::Buffering || mode_ == Mode::Direct) return path_;
  return std::nullopt;
}

void LogFile::finish() {
  std::unique_lock guard(lock_);
  if (mode_ == Mode::Holding) let_go();
  if (mode_ != Mode::Buffering) return;
  stopping_ = true;
  wake_.notify_one();
  guard.unlock();
  if (writer_.joinable()) writer_.join();
  guard.lock();
  if (mode_ != Mode::Buffering) return;
  // What came after the writer's last look.
  auto rest = put(buffer_);
  buffer_.clear();
  if (!rest) {
    give_up(guard, rest.error());
    return;
  }
  mode_ = Mode::Direct;
  room_.notify_all();
}

void LogFile::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    // Asleep while there is nothing to write; with lines, at most one
    // flush period before they go out.
    wake_.wait(guard, [&] { return stopping_ || !buffer_.empty(); });
    wake_.wait_for(guard, settings_.flush_every,
                   [&] { return stopping_ || buffer_.size() >= kWakeAt; });
    spare_.swap(buffer_);
    room_.notify_all();
    const bool stop = stopping_;
    guard.unlock();
    auto written = put(spare_);
    spare_.clear();
    guard.lock();
    if (!written) {
      give_up(guard, written.error());
      return;
    }
    if (stop && buffer_.empty()) return;
  }
}

std::expected<void, std::string> LogFile::open_new(bool continued) {
  // The files are moved aside while the current one is still open: should
  // a move fail, the log goes on in it.
  std::optional<std::string> kept_in_place;
  for (int generation = kFilesKept; generation >= 1 && !kept_in_place; --generation) {
    const fs::path earlier = settings_.dir / log_file_name(settings_.name, generation - 1);
    auto moved =
        detail::move_log_file(earlier, settings_.dir / log_file_name(settings_.name, generation));
    if (!moved) kept_in_place = diagnostic_form(path_text(earlier)) + ": " + moved.error();
  }
  // Another program may hold a file open and not let it be moved (a reader
  // without delete sharing on Windows). Nothing is lost for it: the current
  // file goes on past its limit, or at the start the earlier run's file is
  // written on after what it holds, and the next limit tries the rotation
  // again. The note goes into the file itself: a line logged from here
  // would wait for the writer.
  const std::string note = kept_in_place && settings_.not_rotated
                               ? settings_.not_rotated(*kept_in_place) + "\n"
                               : std::string();
  const bool goes_on = kept_in_place && continued && file_;
  if (!goes_on) {
    file_.reset();
    auto file = kept_in_place ? detail::LogFileWriter::append_to(path_)
                              : detail::LogFileWriter::create(path_);
    if (!file) return std::unexpected(file.error());
    file_.emplace(std::move(*file));
  }
  const std::string opening =
      (goes_on ? std::string() : settings_.first_line + (continued ? " (continued)" : "") + "\n") +
      note;
  size_ = 0;
  first_line_size_ = opening.size();
  return put(opening);
}

std::expected<void, std::string> LogFile::put(std::string_view data) {
  while (!data.empty()) {
    if (!file_) return std::unexpected("the log file is closed");
    const std::uintmax_t room = size_ < settings_.limit ? settings_.limit - size_ : 0;
    std::size_t take = 0;
    if (data.size() <= room) {
      take = data.size();
    } else if (const auto end = data.substr(0, room).rfind('\n'); end != std::string_view::npos) {
      take = end + 1;
    } else if (size_ <= first_line_size_) {
      // A line longer than a whole file goes into a file of its own.
      const auto line_end = data.find('\n');
      take = line_end == std::string_view::npos ? data.size() : line_end + 1;
    }
    if (take > 0) {
      if (auto written = file_->write(data.substr(0, take)); !written) return written;
      size_ += take;
      data.remove_prefix(take);
    }
    if (!data.empty()) {
      if (auto opened = open_new(true); !opened) return opened;
    }
  }
  return {};
}

void LogFile::give_up(std::unique_lock<std::mutex>& guard, const std::string& reason) {
  const fs::path path = path_;
  const auto told = settings_.given_up;
  let_go();
  guard.unlock();
  if (told) told(path, reason);
}

void LogFile::let_go() {
  mode_ = Mode::Off;
  wanted_.store(false, std::memory_order_relaxed);
  std::string().swap(buffer_);
  file_.reset();
  path_.clear();
  room_.notify_all();
}

fs::path log_file_name(std::string_view name, int generation) {
  std::string file(name);
  if (generation > 0) file += "." + std::to_string(generation);
  file += ".log";
  return fs::path(file);
}

}  // namespace os
