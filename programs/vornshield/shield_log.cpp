/*
 * Appends entries to the log file under one mutex, flushing each, and rotates the file once it has
 * grown to its limit.
 */
#include "shield_log.h"

#include <chrono>
#include <ctime>

#include "vorn/time_text.h"

namespace vorn::shield {

CShieldLog::CShieldLog(const std::filesystem::path& file, LogRotation rotation)
    : file_(file), rotation_(rotation) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  vorn::Lock lock(mutex_);
  open();
}

void CShieldLog::open() {
  // 0640 as every other log of the system, narrowed when made wider.
  vorn::prepare_log_file(file_);
  out_.open(file_, std::ios::app | std::ios::binary);
  std::error_code ec;
  // Counts what earlier runs left, so the limit holds across restarts.
  size_ = std::filesystem::file_size(file_, ec);
  if (ec) size_ = 0;
}

void CShieldLog::line(const std::string& text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  raw(vorn::local_time_text(now) + " " + text + "\n");
}

void CShieldLog::raw(const std::string& text) {
  vorn::Lock lock(mutex_);
  out_ << text;
  out_.flush();
  size_ += text.size();
  // Checked after the write, so an entry is never split: at limit 100, 90 bytes plus 20 make 110,
  // then rotate. Zero turns rotation off.
  if (rotation_.max_bytes && size_ >= rotation_.max_bytes) {
    out_.close();
    out_.clear();
    vorn::rotate_log_file(file_, rotation_.keep);
    open();
  }
}

}  // namespace vorn::shield
