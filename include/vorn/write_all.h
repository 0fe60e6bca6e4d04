#pragma once
// Writes every byte or fails: short writes are continued and interrupted ones
// retried. False with errno set when the descriptor refuses (full disk, a
// closed peer, …).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vorn {

namespace write_all_detail {
template <class Write>
inline bool retry_all(Write write_some, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write_some(p, size);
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
}  // namespace write_all_detail

inline bool write_all(int fd, const void* data, std::size_t size) {
  return write_all_detail::retry_all([fd](const char* p, std::size_t n) { return ::write(fd, p, n); }, data,
                                     size);
}

// As write_all on a socket, without SIGPIPE when the peer has gone.
inline bool send_all(int fd, const void* data, std::size_t size) {
  return write_all_detail::retry_all(
      [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }, data, size);
}

}  // namespace vorn
