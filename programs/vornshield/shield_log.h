#pragma once
// The daemon's own log: <program dir>/log/vornshield.log, one time-stamped
// line per entry; failure reports are written as they are. Rotated as the
// product's log is.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "vorn/log_rotation.h"

namespace vorn::shield {

class CShieldLog {
 public:
  explicit CShieldLog(const std::filesystem::path& file, LogRotation rotation = {});
  void line(const std::string& text);
  void raw(const std::string& text);
  const std::filesystem::path& file() const { return file_; }

 private:
  void open();

  std::filesystem::path file_;
  LogRotation rotation_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace vorn::shield
