#include "judged_name.h"

#include <sys/stat.h>

#include <algorithm>

#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
// Files no walk could unmark remembered at most.
constexpr std::size_t kMostStale = 65536;
}  // namespace

void CNameJudge::stale(const Inode& inode) {
  vorn::Lock lock(mutex_);
  if (stale_.size() >= kMostStale) stale_.clear();
  stale_.insert(inode);
}

void CNameJudge::marked(const Inode& inode) {
  vorn::Lock lock(mutex_);
  stale_.erase(inode);
}

std::string CNameJudge::judged_name(int fd, const Inode& inode, const std::string& event_path,
                                    bool& replaced) {
  const auto marked = files_.path_of(inode);
  if (!marked) {
    vorn::Lock lock(mutex_);
    if (stale_.erase(inode)) {
      // Its marks outlived what a walk found: taken off, and not protected.
      replaced = true;
      unmark_(fd);
    }
    return event_path;
  }
  if (*marked == event_path) return event_path;
  if (!event_path.empty() && under_held_rules(winsys::to_u16(vorn::from_utf8(event_path)))) return event_path;
  struct stat st {};
  const bool there = ::stat(marked->c_str(), &st) == 0;
  if (there && inode_of(st) == inode) return *marked;
  // No longer the file protected under that path: another stands there now
  // (put back since), or none (moved away). Its own marks go.
  replaced = there;
  files_.forget(inode);
  unmark_(fd);
  return event_path;
}

bool CNameJudge::under_held_rules(const std::u16string& name) const {
  const RuleChainPtr rules1 = driver_.core().active_rules(u"", 1),
                     rules3 = driver_.core().active_rules(u"", 3);
  // Nothing protected (the rules were taken away meanwhile): the driver decides.
  if ((!rules1 || rules1->empty()) && (!rules3 || rules3->empty())) return true;
  const bool match_case = driver_.core().switches().match_case != 0;
  const std::u16string lower = ascii_lower(name);
  auto under = [&](const RuleChainPtr& rules) {
    return rules && std::any_of(rules->begin(), rules->end(), [&](const Rule& rule) {
             return rule_matches(rule, name, lower, false, match_case);
           });
  };
  return under(rules1) || under(rules3);
}

}  // namespace vorn::shield
