#pragma once
// The directory walk of a monitor policy: every object the enumerator finds
// is judged against the policy; afterwards the objects the HDB knows and the
// walk did not meet are reported lost (A policy) or dropped (B policy).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitor_plc_impl.h"
#include "pooled_scan.h"
#include "vorn/cfg.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/enum_object_plc.h"
#include "vorn/locale.h"
#include "vorn/utility.h"

class CEnumObjectPLCImpl : public CEnumObjectPLC {
 public:
  // stop is set by the engine's other threads to end the walk; it must stay
  // valid until the walk returns.
  CEnumObjectPLCImpl(const CGlobalClsPtr& registry, const std::shared_ptr<CMonitorPLCImpl>& engine,
                     const std::wstring& walk_dir, const std::atomic<bool>* stop, bool shrink_after_walk);

  const std::wstring& get_root_dir() override { return root_dir_; }
  bool is_recursive() override { return true; }
  void start() override;
  void wait_done() override;
  // Files still arriving are the product's own, not the site's: the walk
  // enters neither the directory nor anything in it.
  std::uint32_t on_dir(const std::wstring& dir) override {
    return engine_->in_partial_dir(dir) ? ACTION_SKIP_DIR : ACTION_GO_ON;
  }
  std::uint32_t on_object(const std::wstring& path, bool is_dir) override;
  std::uint32_t after_dir(const std::wstring&) override { return ACTION_GO_ON; }
  bool skip_symbolic_links() override { return skip_symbolic_links_; }

  std::uint64_t object_counter() const { return object_counter_; }
  // The walk or its end was cut short by a stop.
  bool was_stopped() const { return was_stopped_; }

 private:
  std::string tr(const std::string& text);
  void log_line(const std::string& text, std::uint32_t log_id, std::uint32_t level);
  // True once the caller set the stop byte; throws "Policy stopped!" while the policy is stopping.
  bool is_stopped();
  void report_lost_objects(const std::shared_ptr<CHashDB>& hdb);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CMonitorPLCImpl> engine_;
  std::shared_ptr<CMonitorPLC> policy_;
  std::shared_ptr<CStopwatch> speed_watch_;
  std::shared_ptr<CStopwatch> pacing_watch_;
  CClock::steady_point start_instant_{};
  bool is_b_policy_ = false;
  const std::atomic<bool>* stop_;
  std::wstring root_dir_;
  std::wstring policy_dir_;
  std::wstring relative_dir_;
  bool shrink_after_walk_;
  bool skip_symbolic_links_ = false;
  std::uint64_t object_counter_ = 0;
  bool was_stopped_ = false;
  // Host B's file judgements, run on the enumeration helper pool in batches of
  // one directory's files: the threads record into different directories of
  // the tree rather than queue for the same one. The walk only lists the
  // paths, end to end in one buffer; the records are made where they are
  // judged, so the walk does little more per file than read its name.
  void flush_batch();
  std::unique_ptr<CPooledScan> pooled_;
  std::wstring batch_paths_;
  std::vector<std::size_t> batch_ends_;
  std::wstring batch_dir_;
};
