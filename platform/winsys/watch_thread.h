#pragma once
// A thread that waits on one descriptor and calls back when it is readable,
// until stopped through an eventfd.
#include <functional>
#include <thread>

namespace winsys {

class WatchThread {
 public:
  WatchThread() = default;
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;
  ~WatchThread();
  // Takes ownership of fd; false (last error set) when the thread cannot start.
  bool start(int fd, std::function<void(int fd)> on_readable);
  void stop();

 private:
  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace winsys
