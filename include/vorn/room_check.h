#pragma once
// Want of room where a program must write: the first directory that is
// read-only, or whose file system has no room or no free file left. Told to
// the operator in place of "it ended" or "it failed", and watched so that the
// work is taken up again (a program started, a spell ended) only once the
// cause is truly gone.
#include <sys/statvfs.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn {

struct RoomedDirectory {
  std::string what;  // "the state directory"
  std::filesystem::path dir;
};

// Below this a file system counts as full (its blocks free to root, who runs
// the product): a small file may still fit, the next one does not.
constexpr unsigned long long kLeastRoom = 64 * 1024;

// Empty while every directory has room (or cannot be looked at).
inline std::string lack_of_room(const std::vector<RoomedDirectory>& dirs) {
  for (const auto& d : dirs) {
    struct statvfs st {};
    if (::statvfs(d.dir.c_str(), &st) != 0) continue;
    const std::string name = d.what + " " + d.dir.string();
    if (st.f_flag & ST_RDONLY) return name + " is read-only";
    if (static_cast<unsigned long long>(st.f_bfree) * st.f_frsize < kLeastRoom)
      return name + " has no space left";
    if (st.f_files && st.f_ffree == 0) return name + " has no file entries (inodes) left";
  }
  return {};
}

}  // namespace vorn
