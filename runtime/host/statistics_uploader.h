#pragma once
// Sends a statistics record of this host to the cloud log centre once per
// interval; records wait in memory, at most one day's worth, while the link
// is down.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/net.h"
#include "vorn/tally.h"

class CUploadAllStatistics : public CLanguage, public std::enable_shared_from_this<CUploadAllStatistics> {
 public:
  CUploadAllStatistics(const CGlobalClsPtr& registry, const CNetLinkPtr& link);
  // Starts the gatherer and the sender.
  void start();
  // Records waiting to be sent.
  std::size_t queued();

 private:
  void gather();
  // One cycle: waits the interval, then queues one record.
  void gather_once();
  void send();
  // Sends queued records while the link is ready; returns when it is not or
  // a send failed.
  void send_pending();

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLoadgauge> loadgauge_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CPolicy> policy_;
  CTallyRecordMakerPtr maker_;
  CNetLinkPtr link_;
  std::mutex mutex_;
  std::deque<CBufPtr> queue_;
  std::condition_variable queued_;
  // The counters as the previous cycle saw them (gatherer thread only).
  std::array<std::uint64_t, 5> previous_{};
};
