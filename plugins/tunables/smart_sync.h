#pragma once
// Smart sync of one policy. Host A notes the objects that change in its
// directory and asks host B for their records; with active transmission it
// also polls host B's queue of changes for this host and applies it. Host B
// queues its own changes for every host A that asks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "need_sync_items.h"
#include "smart_items.h"
#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/class_counter.h"
#include "vorn/file_obj_info.h"
#include "vorn/language.h"
#include "vorn/monitor_plc.h"
#include "vorn/net.h"
#include "vorn/smart_sync_cfg.h"
#include "vorn/xlever.h"

constexpr std::uint32_t UADC_FOI = 0x1000A;
constexpr std::uint32_t UADC_REQ_SYNC_QUEUE = 0x1000B;
constexpr std::uint32_t UADC_QUERY_FOI_2 = 0x1000D;
constexpr std::uint32_t UADC_QUERY_FOI_3 = 0x1000E;

class CSmartSync : public CQELClassCounter,
                   public CLanguage,
                   public std::enable_shared_from_this<CSmartSync> {
 public:
  CSmartSync(const CGlobalClsPtr& registry, const std::weak_ptr<CMonitorPLC>& policy);
  ~CSmartSync();
  void start_smart_sync();
  void smart_sync_submit(const CARPPtr& record);
  void smart_sync_queue_change(const CARPPtr& record);
  CBufPtr smart_sync_answer_queue(const CBufPtr& request);
  CNetLinkPtr is_b_online(const std::shared_ptr<CMonitorPLC>& policy, bool log_when_offline);
  void request_foi(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                   const std::string& path);
  void process_need_sync_items(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                               const std::shared_ptr<CNeedSyncItemList>& items);
  bool smart_sync_should_stop();
  std::string smart_sync_op_text(NsiOp op);
  void smart_sync_log(const std::string& text, std::uint32_t level);

  std::uint64_t get_requester_key() const { return requester_key_; }
  const std::shared_ptr<CNeedSyncItemsForAB>& get_need_sync_items() const { return need_sync_items_; }

 private:
  void submit_items_thread();
  void request_b_queue_thread();
  void clean_queue_thread();
  // One thread's cycles: a period's sleep, then body with the live policy;
  // a failure is logged under tag and the next cycle follows.
  template <class Body>
  void run_cycles(std::uint64_t period_ms, const std::string& exit_line, const char* tag, Body body);
  // The object's path within the policy directory (both hosts form it alike).
  std::string path_in_dir(const std::shared_ptr<CMonitorPLC>& policy, const std::wstring& path);
  // dir joined with a path from host B; throws when it leaves dir.
  std::wstring confined_path(const std::wstring& dir, const std::string& path);
  void apply_item(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                  const std::wstring& dir, const CNeedSyncItem& item);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CNet> net_;
  std::shared_ptr<CXlever> xlever_;
  std::weak_ptr<CMonitorPLC> policy_;
  std::shared_ptr<CSmartSyncCfg> settings_;
  std::uint64_t requester_key_ = 0;
  std::shared_ptr<CSmartItemsForA> aware_set_;
  std::shared_ptr<CNeedSyncItemsForAB> need_sync_items_;
  // The link to host B, opened and started at its first use and kept: a link
  // comes up in its own time, so one made for each question never would.
  std::mutex link_mutex_;
  CNetLinkPtr b_link_;
};
