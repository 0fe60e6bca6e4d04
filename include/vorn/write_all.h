#pragma once
// Writes every byte or fails: short writes are continued and interrupted ones
// retried. False with errno set when the descriptor refuses (full disk, …).
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vorn {

inline bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorn
