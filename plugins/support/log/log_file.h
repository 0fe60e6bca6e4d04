#pragma once
// The product log's file: lines at or above a level, the file kept at a size
// by rotation (vorn.log → vorn.log.1 → … → vorn.log.<keep>), readable by its
// owner and group only, and an optional console copy at a level of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/unique_fd.h"

namespace vorn::log {

struct LogSettings {
  std::filesystem::path file;
  std::uint32_t level = 5;          // notice
  bool console = false;
  std::uint32_t console_level = 5;  // notice
  std::uint64_t max_bytes = 20ull << 20;  // 0: the file is never rotated
  unsigned keep = 5;                      // rotated files kept beside it
  // Makes the log's own line of a text (with its newline); unset: the text alone.
  std::function<std::string(std::uint32_t level, const std::string& text)> format;
};

// "debug", "info", "notice", "warning", "error", "critical", "alert", "fatal"
// (any case) or a level number 0–7; nothing for anything else.
std::optional<std::uint32_t> parse_level(const std::string& text);
const char* level_name(std::uint32_t level);

// The local date-time text of a second ("YYYY-MM-DD HH:MM:SS"), made again
// only when another second is asked: a log writes many lines a second, and
// each text made reads the zone afresh (a look at the system's zone file). A
// change of the system's zone shows from the next second on.
class SecondText {
 public:
  const std::string& of(std::int64_t secs);

 private:
  std::int64_t secs_ = 0;
  bool made_ = false;
  std::string text_;
};

class LogFile {
 public:
  explicit LogFile(LogSettings settings);
  // Whether a line of that level is written anywhere: callers skip the work
  // of making a line nobody keeps.
  bool wants(std::uint32_t level) const;
  // Writes one finished line (with its newline). A line the file refuses (a
  // full disk) is lost whole, never half written; the first line written
  // again is preceded by one that tells how many were lost, and when.
  void write(std::uint32_t level, const std::string& line);
  // Every level is written while on (asked for by the console or a command).
  void force_all_levels(bool on) { force_all_ = on; }
  std::uint64_t lines_written() const { return lines_.load(); }

 private:
  void open_locked();
  void rotate_locked();
  // The whole line or nothing of it; false with errno set.
  bool append_locked(const std::string& line);

  const LogSettings settings_;
  std::atomic<bool> force_all_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::mutex mutex_;
  UniqueFd fd_{-1};
  std::uint64_t size_ = 0;
  // Lines lost since the file last took one: how many, the first's and the
  // last's time, and why.
  std::uint64_t lost_ = 0;
  std::chrono::system_clock::time_point lost_first_, lost_last_;
  int lost_errno_ = 0;
  // A torn line could not be taken back: the next write starts a line of its own.
  bool torn_ = false;
};

}  // namespace vorn::log
