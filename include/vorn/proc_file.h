#pragma once
// A file of /proc read with plain open(2) and read(2). Another process's
// files there fail at any moment (it ends between the open and the read:
// ESRCH), and a stream that meets a failed read may throw whatever its
// exception mask says; every failure here is an errno to look at instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace vorn {

// The file's text, up to most bytes, in text; 0, or the errno of the open or
// of the read that failed (text then holds what was read before it).
inline int read_proc_file(const char* path, std::string& text, std::size_t most = std::size_t(1) << 20) {
  text.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  char buf[4096];
  while (text.size() < most) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > most) text.resize(most);
  return error;
}

inline int read_proc_file(const std::string& path, std::string& text,
                          std::size_t most = std::size_t(1) << 20) {
  return read_proc_file(path.c_str(), text, most);
}

// The whole file's text, or nothing where any open or read failed (a file
// read in part is never taken for the whole).
inline std::string proc_text(const char* path, std::size_t most = std::size_t(1) << 20) {
  std::string text;
  if (read_proc_file(path, text, most) != 0) text.clear();
  return text;
}

}  // namespace vorn
