#pragma once
// A descriptor of each marked file system, by fsid, to open a file by the
// handle a notification carries.
#include <map>
#include <string>

#include "vorn/thread_annotations.h"

struct file_handle;

namespace vorn::shield {

class CMountFds {
 public:
  CMountFds() = default;
  ~CMountFds() { close_all(); }
  CMountFds(const CMountFds&) = delete;
  CMountFds& operator=(const CMountFds&) = delete;

  // dir lies on the file system fsid: its descriptor is kept unless one is already.
  void note(const std::string& fsid, const std::string& dir);
  // The file handle names on the file system fsid (8 bytes), opened O_PATH; -1: none.
  int open(const unsigned char* fsid, const struct file_handle* handle);
  void close_all();

 private:
  vorn::Mutex mutex_;
  std::map<std::string, int> fds_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
