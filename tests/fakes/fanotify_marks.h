#pragma once
// A file's fanotify marks as the kernel shows them in /proc/<pid>/fdinfo of
// each fanotify group the process holds: whether its opens are ignored.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vorn::testing {

struct FileMark {
  std::uint32_t mask = 0, ignored_mask = 0;
};

// The marks of the file at path (by its inode now) in pid's fanotify
// groups, OR-ed together; nullopt: no group of pid marks it.
inline std::optional<FileMark> file_mark_of(int pid, const std::filesystem::path& path) {
  struct stat st {};
  if (pid <= 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The kernel prints its own device numbers: the major number above bit 20.
  const unsigned long kdev = (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::optional<FileMark> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() != "anon_inode:[fanotify]") continue;
    std::ifstream in(proc / "fdinfo" / e.path().filename());
    for (std::string line; std::getline(in, line);) {
      unsigned sdev = 0, mflags = 0, mask = 0, ignored = 0;
      unsigned long ino = 0;
      const int got = std::sscanf(line.c_str(), "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x",
                                  &ino, &sdev, &mflags, &mask, &ignored);
      if (got < 4 || ino != st.st_ino || sdev != kdev) continue;
      if (!found) found = FileMark{};
      found->mask |= mask;
      if (got == 5) found->ignored_mask |= ignored;
    }
  }
  return found;
}

}  // namespace vorn::testing
