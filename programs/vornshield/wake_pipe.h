#pragma once
// A reader thread's wait for its descriptor, which another thread ends at
// once by wake(). Opened before the reader starts, closed after it is joined:
// the descriptors need no lock.
namespace vorn::shield {

class CWakePipe {
 public:
  CWakePipe() = default;
  ~CWakePipe() { close(); }
  CWakePipe(const CWakePipe&) = delete;
  CWakePipe& operator=(const CWakePipe&) = delete;

  // false: the pipe cannot be made (errno says why).
  bool open();
  // true once fd has something to read; false once woken, or when the wait fails.
  bool wait_readable(int fd) const;
  void wake() const;
  void close();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace vorn::shield
