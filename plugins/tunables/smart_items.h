#pragma once
// The paths of changed objects that smart sync hands on in batches: a path
// comes out once it changed again after it was first noted, and is forgotten
// once it stays quiet for longer than a span.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/global_cls.h"
#include "vorn/utility.h"

class CSmartItem {
 public:
  CSmartItem(std::shared_ptr<CUtility> utility, std::string path);
  // Never changes, so holders read it without the list's lock.
  const std::string& get_path() const { return path_; }

 private:
  friend class CSmartItemsForA;
  std::shared_ptr<CUtility> utility_;
  bool touched_ = false;
  const std::string path_;
  std::chrono::steady_clock::time_point time_;
};

using CSmartItemList = std::vector<std::shared_ptr<CSmartItem>>;

class CSmartItemsForA {
 public:
  explicit CSmartItemsForA(const CGlobalClsPtr& registry);
  // True when the path was not in the list yet.
  bool touch(const std::string& path);
  // The items changed again since they last came out (their mark cleared);
  // items not touched for span milliseconds leave the list.
  std::shared_ptr<CSmartItemList>& take_touched(std::shared_ptr<CSmartItemList>& out, std::uint64_t span);
  std::size_t count();

 private:
  std::shared_ptr<CUtility> utility_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CSmartItem>> items_;
};

namespace vorn::tunables {
std::shared_ptr<CSmartItem> make_smart_item(const std::shared_ptr<CUtility>& utility,
                                            const std::string& path);
}  // namespace vorn::tunables
