/*
 * Keeps one directory descriptor per file system as the mount reference open_by_handle_at needs,
 * under one lock, so that close_all cannot close a descriptor while open is using it.
 */
#include "mount_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vorn::shield {

void CMountFds::note(const std::string& fsid, const std::string& dir) {
  vorn::Lock lock(mutex_);
  if (fds_.count(fsid)) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open stores nothing, so a later note for the same fsid tries again.
  if (fd >= 0) fds_[fsid] = fd;
}

int CMountFds::open(const unsigned char* fsid, const file_handle* handle) {
  // Checked before the copy, as buf has room for MAX_HANDLE_SZ handle bytes at most.
  if (handle->handle_bytes > MAX_HANDLE_SZ) return -1;
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  std::memcpy(buf, handle, sizeof(file_handle) + handle->handle_bytes);
  vorn::Lock lock(mutex_);
  auto it = fds_.find(std::string(reinterpret_cast<const char*>(fsid), 8));
  if (it == fds_.end()) return -1;
  return ::open_by_handle_at(it->second, reinterpret_cast<file_handle*>(buf), O_PATH | O_CLOEXEC);
}

void CMountFds::close_all() {
  vorn::Lock lock(mutex_);
  for (auto& [fsid, fd] : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace vorn::shield
