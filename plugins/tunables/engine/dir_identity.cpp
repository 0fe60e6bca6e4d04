#include "dir_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

std::optional<CDirIdentity::Place> CDirIdentity::place_of(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0)
    return std::nullopt;
  Place p;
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

std::optional<std::string> CDirIdentity::displaced(bool* changed) {
  std::optional<std::string> at;
  {
    vorn::ReadLock lock(mutex_);
    for (const auto& [path, noted] : chain_) {
      auto now = place_of(path);
      if (!now) continue;
      // A directory removed and made again keeps its place: only a mount change counts.
      if (now->dev != noted.dev || (now->has_mount && noted.has_mount && now->mount != noted.mount))
        at = path;
      break;
    }
  }
  const bool was = was_displaced_.exchange(at.has_value());
  if (changed) *changed = was != at.has_value();
  return at;
}
