#include "vorn/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

namespace vorn {

bool prepare_log_file(const fs::path& file) {
  constexpr mode_t kMode = 0640;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kMode);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && ((st.st_mode & 07777) & ~kMode)) ::fchmod(fd, st.st_mode & kMode);
  ::close(fd);
  return true;
}

void rotate_log_file(const fs::path& file, unsigned keep) {
  const std::string base = file.string();
  if (keep == 0) {
    ::unlink(base.c_str());
    return;
  }
  ::unlink((base + "." + std::to_string(keep)).c_str());
  for (unsigned i = keep; i > 1; --i)
    ::rename((base + "." + std::to_string(i - 1)).c_str(), (base + "." + std::to_string(i)).c_str());
  ::rename(base.c_str(), (base + ".1").c_str());
}

}  // namespace vorn
