#pragma once
// A line for the operator in the product's own log (vorn.log), written by a
// program that runs beside the product (masterwatch, the service starter):
// appended whole or not at all, since a write cut short by a full disk would
// glue half a line to the next.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vorn/time_text.h"

namespace vorn {

// False when the line could not be written whole (the caller then tells it
// elsewhere: standard error, which the journal keeps under systemd).
inline bool append_operator_line(const std::filesystem::path& log, const std::string& level,
                                 const std::string& who, const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char stamp[8];
  std::snprintf(stamp, sizeof stamp, ".%03d", static_cast<int>(ms));
  const std::string line = local_time_text(std::chrono::system_clock::to_time_t(now)) + stamp + " [" + level +
                           "] [0x10001] " + who + ": " + text + "\n";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, line.data(), line.size());
  const bool written = n == static_cast<ssize_t>(line.size());
  if (n > 0 && !written) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= n) (void)::ftruncate(fd, end - n);
  }
  ::close(fd);
  return written;
}

}  // namespace vorn
