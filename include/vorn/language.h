#pragma once
// Base that translates user-visible texts through the locale plug-in, binding
// to it lazily so that load order does not matter.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/api.h"
#include "vorn/global_cls.h"

class VORN_API CLanguage {
 public:
  explicit CLanguage(const CGlobalClsPtr& registry);
  ~CLanguage();
  std::string translate(const std::string& text);

 protected:
  CGlobalClsPtr registry_;

 private:
  std::shared_ptr<CLocale> locale_;
  std::mutex mutex_;
  std::atomic<bool> bound_{false};
};
