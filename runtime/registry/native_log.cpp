/*
 * Appends time-stamped lines to a file in the "log" directory under the program directory. The
 * constructor only fixes the path and tries to make the directory; the file is opened by the first
 * write. When the file reaches the size limit, write closes and rotates it, and the write after
 * that opens it anew. The mutex covers write and close.
 */
#include "vorn/native_log.h"

#include <ctime>
#include <iostream>

#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

CNativeLog::CNativeLog(const std::wstring& program_path, const std::string& file_name)
    : CNativeLog(program_path, file_name,
                 vorn::log_rotation_of(vorn::to_fs_path(resolve_program_dir(program_dir_of(program_path))))) {}

CNativeLog::CNativeLog(const std::wstring& program_path, const std::string& file_name, vorn::LogRotation rotation)
    : rotation_(rotation) {
  fs::path dir = vorn::to_fs_path(resolve_program_dir(program_dir_of(program_path)));
  dir /= "log";
  // A log directory that cannot be made (another user than the
  // installation's) stops nothing: each write then says which file it could
  // not open, and the program goes on to tell its own cause.
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec))) fs::create_directories(dir, ec);
  path_ = dir / file_name;
}

CNativeLog::~CNativeLog() {
  if (out_.is_open()) out_.close();
}

// Takes no lock itself: write calls it with mutex_ held.
bool CNativeLog::open() {
  if (out_.is_open()) out_.close();
  // Drops the error flags of an earlier failure, which would otherwise outlast it.
  out_.clear();
  vorn::prepare_log_file(path_);
  out_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
  if (!out_) {
    std::string quoted;
    for (char c : path_.string()) {
      // Puts '&' before each quote and ampersand, so the quoted path in the message stays
      // unambiguous.
      if (c == '"' || c == '&') quoted += '&';
      quoted += c;
    }
    std::cout << "Open log file failed,log file=\"" << quoted << "\"" << std::endl;
    return false;
  }
  return true;
}

void CNativeLog::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The line is lost if the file cannot be opened, but the next write tries again.
  if (!out_.is_open() && !open()) return;
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::string stamp = ctime_r(&now, buf) ? buf : "";
  // ctime_r ends its text with a newline, which would split the log line.
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  out_ << stamp << ' ' << text << "\r\n";
  out_.flush();
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the comparison, so `ec` has to be
  // tested after it.
  if (rotation_.max_bytes && fs::file_size(path_, ec) >= rotation_.max_bytes && !ec) {
    out_.close();
    vorn::rotate_log_file(path_, rotation_.keep);
  }
}

// Not final: a later write opens the file again.
bool CNativeLog::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  out_.flush();
  out_.close();
  return true;
}
