#include "file_handles.h"

#include <sys/statfs.h>

#include <cstring>

namespace vorn::shield {

namespace {
std::optional<std::string> key_at(int dir_fd, const char* path, int flags) {
  struct statfs sfs {};
  if ((dir_fd == AT_FDCWD ? ::statfs(path, &sfs) : ::fstatfs(dir_fd, &sfs)) != 0) return std::nullopt;
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* h = reinterpret_cast<file_handle*>(buf);
  h->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(dir_fd, path, h, &mount_id, flags) != 0) return std::nullopt;
  unsigned char fsid[8];
  std::memcpy(fsid, &sfs.f_fsid, 8);
  return handle_key(fsid, h);
}
}  // namespace

std::string handle_key(const unsigned char* fsid, const file_handle* h) {
  std::string key(reinterpret_cast<const char*>(fsid), 8);
  key.append(reinterpret_cast<const char*>(&h->handle_type), sizeof h->handle_type);
  key.append(reinterpret_cast<const char*>(h->f_handle), h->handle_bytes);
  return key;
}

std::optional<std::string> path_key(const std::string& path) { return key_at(AT_FDCWD, path.c_str(), 0); }

std::optional<std::string> descriptor_key(int fd) { return key_at(fd, "", AT_EMPTY_PATH); }

std::optional<std::string> fsid_of(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&sfs.f_fsid), 8);
}

}  // namespace vorn::shield
