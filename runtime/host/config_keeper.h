#pragma once
// Keeps this host and the cloud management service in step about
// configuration: once at start and whenever the link asks for it again.
#include <functional>
#include <memory>
#include <mutex>

#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/net.h"

class CKeepAllConfigLatest : public CLanguage, public std::enable_shared_from_this<CKeepAllConfigLatest> {
 public:
  CKeepAllConfigLatest(const CGlobalClsPtr& registry, const CNetLinkPtr& link);
  // Starts one run and hands the link the callback that starts the next.
  void start();

 private:
  void run();

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  CNetLinkPtr link_;
  std::shared_ptr<CNet> net_;
  std::shared_ptr<std::function<void()>> rerun_;
  // One run at a time; a run asked for meanwhile ends at once.
  std::mutex run_mutex_;
};
