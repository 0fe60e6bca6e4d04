// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module. Posted tasks already run
// on the restore side.
#include <array>
#include <atomic>
#include <mutex>

#include "restore_tasks.h"
#include "vorn/deedhand.h"
#include "vorn/global_cls.h"

class CDeedhandImpl : public global_cls_base<CDeedhandImpl>, public CDeedhand {
 public:
  explicit CDeedhandImpl(const CGlobalClsPtr& registry)
      : restore_(std::make_shared<CRestoreTasks>(
            registry, [this](const std::shared_ptr<CMonitorPLC>&, std::uint32_t kind) -> std::uint64_t {
              return kind < counters_.size() ? ++counters_[kind] : 0;
            })) {}
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>&, const CARPPtr&, std::uint8_t*) override {
    return 0;
  }
  void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record, std::uint32_t kind,
                 const std::shared_ptr<void>& progress, const std::shared_ptr<void>& file_record) override {
    std::call_once(started_, [this] { restore_->start(); });
    restore_->post_task(policy, record, kind, std::static_pointer_cast<fix_progress>(progress),
                        std::static_pointer_cast<CFileObjInfo>(file_record));
  }
  void get_counters(bool reset, std::uint64_t& c1, std::uint64_t& c2, std::uint64_t& c4, std::uint64_t& c5,
                    std::uint64_t& c3) override {
    auto take = [&](std::size_t i) { return reset ? counters_[i].exchange(0) : counters_[i].load(); };
    c1 = take(1);
    c2 = take(2);
    c4 = take(4);
    c5 = take(5);
    c3 = take(3);
  }

 private:
  std::array<std::atomic<std::uint64_t>, 16> counters_{};
  std::once_flag started_;
  std::shared_ptr<CRestoreTasks> restore_;
};

VORN_PLUGIN_INIT(CDeedhandImpl, CDeedhand, set_deedhand)
