#include "dir_names.h"

#include <algorithm>
#include <iterator>

namespace vorn::shield {

namespace {
// A directory removed and its key dropped by a pass while the removals of
// its files still wait in the queue keeps its name this long, and so many
// such directories at most.
constexpr auto kGoneDirKept = std::chrono::seconds(60);
constexpr std::size_t kMostGoneDirs = 65536;
}  // namespace

void CDirNames::replace(std::map<std::string, std::string> keys, std::set<std::string> held_keys) {
  vorn::Lock lock(mutex_);
  retire(keys);
  dirs_ = std::move(keys);
  held_keys_ = std::move(held_keys);
}

void CDirNames::add(const std::string& key, const std::string& path, bool held) {
  vorn::Lock lock(mutex_);
  dirs_[key] = path;
  gone_dirs_.erase(key);
  if (held)
    held_keys_.insert(key);
  else
    held_keys_.erase(key);
}

void CDirNames::retire(const std::map<std::string, std::string>& now) {
  // A directory removed (an rm -rf, say) and its key dropped by the pass
  // while the removals of its files still wait in the queue: those would come
  // without a name and be told to nobody.
  const auto at = std::chrono::steady_clock::now();
  for (auto it = gone_dirs_.begin(); it != gone_dirs_.end();)
    it = now.count(it->first) || at - it->second.second > kGoneDirKept ? gone_dirs_.erase(it) : std::next(it);
  for (const auto& [key, path] : dirs_) {
    if (now.count(key)) continue;
    if (gone_dirs_.size() >= kMostGoneDirs) {
      auto oldest = std::min_element(gone_dirs_.begin(), gone_dirs_.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
      });
      gone_dirs_.erase(oldest);
    }
    gone_dirs_[key] = {path, at};
  }
}

std::optional<CDirNames::Dir> CDirNames::named(const std::string& key) {
  vorn::Lock lock(mutex_);
  if (auto it = dirs_.find(key); it != dirs_.end()) return Dir{it->second, held_keys_.count(key) > 0};
  if (auto gone = gone_dirs_.find(key); gone != gone_dirs_.end()) return Dir{gone->second.first, false};
  return std::nullopt;
}

}  // namespace vorn::shield
