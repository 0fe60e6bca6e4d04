#pragma once
// Files named by the kernel's handles: the key a notification names an
// object by (its file system's id and its handle), made alike from an
// event's record, a path or an open descriptor, so that one file is one key
// whatever name it is reached by, and stays one after its name is gone.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorn::shield {

using Inode = std::pair<std::uint64_t, std::uint64_t>;

inline Inode inode_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// fsid: the 8 bytes of the file system's id as statfs gives them.
std::string handle_key(const unsigned char* fsid, const struct file_handle* h);
// The key of the object at path, or of an open descriptor.
std::optional<std::string> path_key(const std::string& path);
std::optional<std::string> descriptor_key(int fd);
// The file system's id of an open descriptor (8 bytes).
std::optional<std::string> fsid_of(int fd);

}  // namespace vorn::shield
