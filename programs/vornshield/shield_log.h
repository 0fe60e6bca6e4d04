#pragma once
// The daemon's own log: <program dir>/log/vornshield.log, one time-stamped
// line per entry; failure reports are written as they are. Rotated as the
// product's log is.
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn/log_rotation.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CShieldLog {
 public:
  explicit CShieldLog(const std::filesystem::path& file, LogRotation rotation = {});
  void line(const std::string& text);
  void raw(const std::string& text);
  const std::filesystem::path& file() const { return file_; }

 private:
  void open() VORN_REQUIRES(mutex_);

  std::filesystem::path file_;
  LogRotation rotation_;
  // The open file and what it holds, written by one line at a time.
  vorn::Mutex mutex_;
  std::uint64_t size_ VORN_GUARDED_BY(mutex_) = 0;
  std::ofstream out_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
