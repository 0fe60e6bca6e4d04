#pragma once
// The plain text log a program writes by itself, before and without the log
// plug-in: "<ctime> <text>\r\n" lines in <program dir>/log/<file name>.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "vorn/api.h"

class VORN_API CNativeLog {
 public:
  static constexpr std::uint64_t kMaxSize = 104857600;

  CNativeLog(const std::wstring& program_path, const std::string& file_name, std::uint64_t max_size = kMaxSize);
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
  std::uint64_t max_size_;
};
