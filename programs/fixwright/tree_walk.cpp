/*
 * Reads a whole directory into a sorted list, then reports each entry before going down into it,
 * so a callback that adds or removes files does not disturb the listing. The set passed through
 * the recursion holds the device and inode of the directories on the current path.
 */
#include "tree_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {

using DirId = std::pair<dev_t, ino_t>;

bool dir_id(const fs::path& p, DirId& id) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

void walk_dir(const fs::path& dir, bool follow, const TreeWalkCallbacks& cb, std::set<DirId>& inside) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec && cb.on_error) cb.on_error(dir, ec);
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (cb.on_object) cb.on_object(entry);
    std::error_code type_ec;
    const auto type = fs::symlink_status(entry, type_ec).type();
    if (type_ec) continue;
    const bool enter = type == fs::file_type::directory || (follow && type == fs::file_type::symlink);
    DirId id;
    if (!enter || !dir_id(entry, id) || inside.count(id)) continue;
    // Only ancestors stay in the set: a link to an already walked sibling is entered, because that
    // sibling was erased when its walk ended, while a link to a parent is still found here and
    // skipped.
    inside.insert(id);
    walk_dir(entry, follow, cb, inside);
    inside.erase(id);
  }
}

}  // namespace

void walk_tree(const fs::path& root, bool follow_directory_links, const TreeWalkCallbacks& callbacks) {
  std::set<DirId> inside;
  DirId id;
  if (dir_id(root, id)) inside.insert(id);
  walk_dir(root, follow_directory_links, callbacks, inside);
}

}  // namespace vorn::fixwright
