#include "shield_log.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

namespace vorn::shield {

CShieldLog::CShieldLog(const std::filesystem::path& file) : file_(file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  out_.open(file, std::ios::app | std::ios::binary);
  ::chmod(file.c_str(), 0600);
}

void CShieldLog::line(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  raw(std::string(stamp) + " " + text + "\n");
}

void CShieldLog::raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << text;
  out_.flush();
}

}  // namespace vorn::shield
