#include "smart_items.h"

#include <stdexcept>

CSmartItem::CSmartItem(std::shared_ptr<CUtility> utility, std::string path)
    : utility_(std::move(utility)), path_(std::move(path)), time_(utility_->util_clock()->steady_now()) {}

CSmartItemsForA::CSmartItemsForA(const CGlobalClsPtr& registry) : utility_(registry->get_utility()) {
  if (!utility_) throw std::runtime_error("bad utility init!");
}

bool CSmartItemsForA::touch(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(path);
  if (it == items_.end()) {
    items_.emplace(path, vorn::tunables::make_smart_item(utility_, path));
    return true;
  }
  it->second->touched_ = true;
  it->second->time_ = utility_->util_clock()->steady_now();
  return false;
}

std::shared_ptr<CSmartItemList>& CSmartItemsForA::take_touched(std::shared_ptr<CSmartItemList>& out,
                                                               std::uint64_t span) {
  out = std::make_shared<CSmartItemList>();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = items_.begin(); it != items_.end();) {
    CSmartItem& item = *it->second;
    if (!item.touched_ && utility_->util_span_passed(item.time_, span, 0)) {
      it = items_.erase(it);
      continue;
    }
    if (item.touched_) {
      item.touched_ = false;
      out->push_back(it->second);
    }
    ++it;
  }
  return out;
}

std::size_t CSmartItemsForA::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

namespace vorn::tunables {
std::shared_ptr<CSmartItem> make_smart_item(const std::shared_ptr<CUtility>& utility,
                                            const std::string& path) {
  return std::make_shared<CSmartItem>(utility, path);
}
}  // namespace vorn::tunables
