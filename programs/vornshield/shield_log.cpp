#include "shield_log.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include "vorn/time_text.h"

namespace vorn::shield {

CShieldLog::CShieldLog(const std::filesystem::path& file) : file_(file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  out_.open(file, std::ios::app | std::ios::binary);
  ::chmod(file.c_str(), 0600);
}

void CShieldLog::line(const std::string& text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  raw(vorn::local_time_text(now) + " " + text + "\n");
}

void CShieldLog::raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << text;
  out_.flush();
}

}  // namespace vorn::shield
