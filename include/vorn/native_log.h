#pragma once
// The plain text log a program writes by itself, before and without the log
// plug-in: "<ctime> <text>\r\n" lines in <program dir>/log/<file name>,
// rotated as the product's log is (log_rotation.h).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "vorn/api.h"
#include "vorn/log_rotation.h"

class VORN_API CNativeLog {
 public:
  // With the program directory's rotation settings.
  CNativeLog(const std::wstring& program_path, const std::string& file_name);
  CNativeLog(const std::wstring& program_path, const std::string& file_name, vorn::LogRotation rotation);
  ~CNativeLog();
  CNativeLog(const CNativeLog&) = delete;
  CNativeLog& operator=(const CNativeLog&) = delete;

  void write(const std::string& text);
  bool close();
  const std::filesystem::path& path() const { return path_; }

 private:
  bool open();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::ofstream out_;
  vorn::LogRotation rotation_;
};
