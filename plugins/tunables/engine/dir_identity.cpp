#include "dir_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>

namespace {

bool stat_of(const std::string& path, int flags, struct statx& st) {
  return ::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | flags, STATX_BASIC_STATS | STATX_MNT_ID, &st) == 0;
}

}  // namespace

std::optional<CDirIdentity::Place> CDirIdentity::place_of(const std::string& path) {
  struct statx st {};
  if (!stat_of(path, AT_SYMLINK_NOFOLLOW, st)) return std::nullopt;
  Place p;
  if (S_ISLNK(st.stx_mode)) {
    p.is_link = true;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) p.link.assign(target, static_cast<std::size_t>(n));
    // Where the link leads decides the file system and mount; one that
    // leads nowhere is a link all the same.
    if (!stat_of(path, 0, st)) return p;
  }
  p.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  p.has_mount = (st.stx_mask & STATX_MNT_ID) != 0;
  p.mount = p.has_mount ? st.stx_mnt_id : 0;
  return p;
}

void CDirIdentity::note(const std::string& dir) {
  std::vector<std::pair<std::string, Place>> chain;
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    // A part missing now is left out: the nearest existing one stands for it.
    if (auto p = place_of(path)) chain.emplace_back(path, *p);
    if (path == "/" || path.empty()) break;
    const auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  vorn::WriteLock lock(mutex_);
  chain_ = std::move(chain);
  was_displaced_ = false;
}

std::optional<CDirIdentity::Displacement> CDirIdentity::displaced(bool* changed) {
  std::optional<Displacement> at;
  {
    vorn::ReadLock lock(mutex_);
    bool nearest = true;
    for (const auto& [path, noted] : chain_) {
      auto now = place_of(path);
      if (!now) continue;
      // A link put in place of the directory or a parent leads elsewhere,
      // wherever it points: scanned or restored through, another directory
      // would be filled or emptied, and the link taken away leaves the moved
      // directory out of its place for good.
      if (now->is_link != noted.is_link || now->link != noted.link) {
        at = Displacement{path, true, now->link};
        break;
      }
      // A directory removed and made again keeps its place: only a mount change counts.
      if (nearest &&
          (now->dev != noted.dev || (now->has_mount && noted.has_mount && now->mount != noted.mount)))
        at = Displacement{path, false, {}};
      nearest = false;
    }
  }
  const bool was = was_displaced_.exchange(at.has_value());
  if (changed) *changed = was != at.has_value();
  return at;
}
