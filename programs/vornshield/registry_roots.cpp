#include "registry_roots.h"

#include <algorithm>

#include "winsys/registry_paths.h"

namespace vorn::shield {

std::vector<std::string> CRegistryRoots::find() {
  std::vector<std::string> roots;
  if (!registry_dir_.empty()) {
    for (const drv::Rule& name : driver_.guards().protected_registry_names()) {
      // A key and what lies under it; a value's name alone (the pending
      // renames) has no file of its own in the stand-in.
      if (name.name.empty() || name.name.back() != u'\\') continue;
      if (auto dir = winsys::registry_key_dir(registry_dir_, name.name.substr(0, name.name.size() - 1)))
        roots.push_back(*dir);
    }
  }
  vorn::Lock lock(mutex_);
  roots_ = roots;
  return roots;
}

bool CRegistryRoots::holds(const std::string& path) {
  vorn::Lock lock(mutex_);
  return std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
  });
}

}  // namespace vorn::shield
