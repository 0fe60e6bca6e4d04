/*
 * Polls the caller's descriptor together with a pipe's read end, so one byte written there ends a
 * wait that has no time-out.
 */
#include "wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::shield {

bool CWakePipe::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  return true;
}

bool CWakePipe::wait_readable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The byte stays in the pipe: a wake sent before the wait still ends it, even with fd
    // readable, and so do later waits.
    return fds[1].revents == 0;
  }
}

void CWakePipe::wake() const {
  if (write_.get() < 0) return;
  const char c = 1;
  (void)!::write(write_.get(), &c, 1);
}

void CWakePipe::close() {
  read_.reset();
  write_.reset();
}

}  // namespace vorn::shield
