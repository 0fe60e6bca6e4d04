#pragma once
// A reader thread's wait for its descriptor, which another thread ends at
// once by wake(). Opened before the reader starts, closed after it is joined:
// the descriptors need no lock.
#include "vorn/unique_fd.h"

namespace vorn::shield {

class CWakePipe {
 public:
  // false: the pipe cannot be made (errno says why).
  bool open();
  // true once fd has something to read; false once woken, or when the wait fails.
  bool wait_readable(int fd) const;
  void wake() const;
  void close();

 private:
  vorn::UniqueFd read_, write_;
};

}  // namespace vorn::shield
