#pragma once
// Base that counts the live instances of a named class in the registry's
// class-counter map, shared by every plug-in of the process, and logs the
// count whenever an instance is made or destroyed. List it first among the
// bases of a counted class.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/utility.h"

class CQELClassCounter {
 public:
  CQELClassCounter(const CGlobalClsPtr& registry, const std::string& class_name) : class_name_(class_name) {
    if (!registry) throw std::runtime_error("[qelcc] bad glb cls!");
    counter_registry_ = registry;
    count_one();
  }
  // A copy is one more live instance.
  CQELClassCounter(const CQELClassCounter& other) : counter_registry_(other.counter_registry_), class_name_(other.class_name_) {
    count_one();
  }
  CQELClassCounter& operator=(const CQELClassCounter&) { return *this; }

  ~CQELClassCounter() {
    std::int64_t count = 0;
    {
      std::lock_guard<std::mutex> lock(counter_registry_->get_class_counter_mutex());
      auto& counts = counter_registry_->get_class_counter_map();
      auto it = counts.find(class_name_);
      if (it != counts.end()) count = --it->second;
    }
    try {
      log_line("[After Del][" + count_text(count) + "]:" + class_name_, vorn::log_level::DEBUG);
    } catch (...) {
    }
  }

  // Every count in name order, written while the map is held.
  void dump_all() {
    std::lock_guard<std::mutex> lock(counter_registry_->get_class_counter_mutex());
    for (auto& [name, count] : counter_registry_->get_class_counter_map())
      log_line("[Current][" + count_text(count) + "]:" + name, vorn::log_level::NOTICE);
  }

 private:
  void count_one() {
    std::int64_t count;
    {
      std::lock_guard<std::mutex> lock(counter_registry_->get_class_counter_mutex());
      count = ++counter_registry_->get_class_counter_map()[class_name_];
    }
    log_line("[After New][" + count_text(count) + "]:" + class_name_, vorn::log_level::DEBUG);
  }

  static std::string count_text(std::int64_t count) { return std::to_string(static_cast<std::uint64_t>(count)); }

  void log_line(const std::string& text, std::uint32_t level) {
    if (auto utility = counter_registry_->get_utility()) utility->util_log_event(vorn::log_id::CLASS_COUNTER, text, level);
  }

  CGlobalClsPtr counter_registry_;
  std::string class_name_;
};
