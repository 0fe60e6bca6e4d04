/*
 * Runs a poll loop on its own thread over two descriptors: the watched one, whose readiness runs
 * the callback on that thread, and an eventfd that stop() writes to so that the loop ends.
 */
#include "winsys/watch_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "winsys/base.h"

namespace winsys {

WatchThread::~WatchThread() {
  stop();
}

bool WatchThread::start(int fd, std::function<void(int)> on_readable) {
  stop();
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    set_last_error_from_errno();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  thread_ = std::thread([fd, stop = stop_fd_, cb = std::move(on_readable)] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (fds[0].revents & POLLIN) cb(fd);
    }
  });
  return true;
}

void WatchThread::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed only after the join, so that the thread never polls a number already closed and handed
  // out again.
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  fd_ = stop_fd_ = -1;
}

}  // namespace winsys
