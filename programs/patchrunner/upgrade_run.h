#pragma once
// The update and restart flows: wait until the running product has let go of
// its lock file, apply the packages, start the product again.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auto_update_kernel.h"
#include "vorn/language.h"
#include "vorn/native_log.h"
#include "vorn/utility.h"

class CUpgradeRun : public CLanguage {
 public:
  // Announces the flow.
  CUpgradeRun(const CGlobalClsPtr& registry, const std::wstring& lock_file, const std::wstring& program_file);
  ~CUpgradeRun();

  void announce();
  // Throws on Windows when the caller may not administer the machine.
  void check_admin();
  // The upgrade program's own lock ("update_mtx.lck"): 30 tries a second
  // apart, then throws.
  void lock_single_instance();
  // False when the product still holds its lock after all tries (or the wait
  // failed): then nothing may be replaced and no second product started.
  bool wait_product_exit();
  bool wait_product_lock(const std::wstring& lock_file);
  // Finishes a set an earlier run left midway, then applies the packages
  // under path as one set: what the installation is now.
  CAutoUpdateKernel::Outcome auto_update(const std::wstring& path, bool recursive);
  // Called before each file is replaced (tests break a run here).
  std::function<void(const std::wstring&)> before_replace;
  void launch_main_program();
  // A process of its own that starts the product (as launch_main_program
  // does, once the product's lock is free) should this program end before
  // it says the flow came to its end: a start of the product carries a set
  // left midway out. Nothing without a product program.
  void guard_the_start();
  // The flow came to its end (the product started, or left as it was): the
  // guard ends without starting anything.
  void release_guard();
  // Tells that the flow ends because the product did not exit.
  void report_product_running();
  // The update plug-in's mark of a set handed over ("upgrade.handover" in our
  // directory) goes once this run has come to its end: until then a start of
  // the product has the set carried out.
  void drop_handover_mark();

 private:
  void print(const std::string& text);
  std::string utf8(const std::wstring& w) { return utility_->util_wide_to_utf8(w); }

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CNativeLog> native_log_;
  std::shared_ptr<CFileLock> instance_lock_;
  std::shared_ptr<CStopwatch> stopwatch_;
  bool walk_started_ = false;
  std::wstring lock_file_;
  std::string lock_file_u8_;
  std::wstring program_file_;
  std::string program_file_u8_;
  // The guard's pipe: its end closes with this process.
  int guard_fd_ = -1;
  // The arguments the product program is started with.
  std::vector<std::string> main_program_args() const;
};
