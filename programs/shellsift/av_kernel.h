#pragma once
// The web-shell scanner's kernel: the helper frame with the scanner's
// options, its worker pool, the database reload thread, the one-shot scan
// and the scan requests of the master.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "av_db.h"
#include "helper_kernel.h"
#include "scan_engine.h"
#include "vorn/av_cfg.h"
#include "vorn/enum_object_plc.h"
#include "vorn/taskcrew.h"

class CCfg;
class CCrypto;

namespace vorn::shellsift {

class CQEL_ANTI_VIRUS_Kernel : public vorn::helper::CHelperKernel {
 public:
  CQEL_ANTI_VIRUS_Kernel();
  static vorn::helper::HelperProfile profile();

  // One object: scanned and reported (nothing for an object that is gone).
  void scan_object(std::uint64_t seq, const std::wstring& path);
  // Hands scan_object to the worker pool; a refused task is counted off and
  // the refusal thrown.
  void submit_scan(std::uint64_t seq, const std::wstring& path);
  void report_finding(std::uint64_t seq, const std::string& db_key, const std::string& trigger_line,
                      const std::string& trigger_keyword, double percent, std::uint32_t kind,
                      const std::wstring& path);
  void scan_once();
  void on_enum_object(std::uint64_t seq, const std::wstring& path, bool is_dir);
  bool is_scan_idle();
  // Returns once every submitted scan has ended.
  void wait_scan_idle();
  void on_scan_request(const CBufPtr& payload);

  double threshold() const { return threshold_; }
  CAvDbSet& dbs() { return *dbs_; }

 protected:
  void add_options(boost::program_options::options_description& desc) override;
  void apply_options(const boost::program_options::variables_map& vm) override;
  void after_plugins_loaded() override;
  void run() override;
  void on_message(std::uint32_t code, const CBufPtr& payload) override;

 private:
  void make_scan_pool();
  void task_ended();
  void av_db_reload_thread();
  // The crypto interface; a one-shot scan loads the module on first use.
  std::shared_ptr<CCrypto> crypto();

  std::mutex crypto_mutex_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CTaskcrewMgmt> taskcrew_;
  CAvCfgPtr av_cfg_;
  CTaskcrewPtr pool_;
  std::wstring av_db_dir_;
  double threshold_ = 0.7;
  std::atomic<std::int64_t> total_scanned_{0};
  std::atomic<std::int64_t> suspicious_{0};
  std::atomic<std::int64_t> pending_tasks_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  bool scan_mode_ = false, parallel_ = false, verbose_ = false;
  std::mutex output_mutex_;
  std::chrono::steady_clock::time_point throttle_stamp_;
  std::wstring scan_target_;
  std::shared_ptr<std::vector<std::string>> only_, ignore_;
  std::vector<std::string> finding_lines_;
  std::unique_ptr<CAvDbSet> dbs_;
  std::unique_ptr<CScanEngine> engine_;
};

// The one-shot scan's walk policy.
class CEnumObjectPLCImpl : public CEnumObjectPLC {
 public:
  using ObjectFn = std::function<void(std::uint64_t, const std::wstring&, bool is_dir)>;
  // Returns once the scans the walk handed on have ended.
  using WaitIdleFn = std::function<void()>;
  CEnumObjectPLCImpl(const CGlobalClsPtr& registry, std::wstring root, std::uint32_t walk_mode, ObjectFn on_object,
                     WaitIdleFn wait_idle, std::shared_ptr<std::vector<std::string>> only,
                     std::shared_ptr<std::vector<std::string>> ignore);

  const std::wstring& get_root_dir() override { return root_; }
  bool is_recursive() override { return true; }
  void start() override;
  void wait_done() override;
  std::uint32_t on_dir(const std::wstring&) override { return ACTION_GO_ON; }
  std::uint32_t on_object(const std::wstring& path, bool is_dir) override;
  std::uint32_t after_dir(const std::wstring&) override { return ACTION_GO_ON; }
  // Links are handed over: what one leads to is scanned like any file.
  bool skip_symbolic_links() override { return false; }
  std::uint32_t walk_mode() const { return walk_mode_; }

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::wstring root_;
  ObjectFn on_object_;
  WaitIdleFn wait_idle_;
  std::shared_ptr<std::vector<std::string>> only_, ignore_;
  std::uint32_t walk_mode_;
  std::shared_ptr<CStopwatch> stopwatch_;
  std::atomic<std::int64_t> object_count_{0};
};

}  // namespace vorn::shellsift
