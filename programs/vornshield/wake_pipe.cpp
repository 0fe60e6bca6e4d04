#include "wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::shield {

bool CWakePipe::open() {
  return ::pipe2(fds_, O_CLOEXEC) == 0;
}

bool CWakePipe::wait_readable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    return fds[1].revents == 0;
  }
}

void CWakePipe::wake() const {
  if (fds_[1] < 0) return;
  const char c = 1;
  (void)!::write(fds_[1], &c, 1);
}

void CWakePipe::close() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace vorn::shield
