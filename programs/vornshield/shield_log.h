#pragma once
// The daemon's own log: <program dir>/log/vornshield.log, one time-stamped
// line per entry; failure reports are written as they are.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace vorn::shield {

class CShieldLog {
 public:
  explicit CShieldLog(const std::filesystem::path& file);
  void line(const std::string& text);
  void raw(const std::string& text);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace vorn::shield
