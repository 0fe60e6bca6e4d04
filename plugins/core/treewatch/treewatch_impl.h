#pragma once
// The directory change monitor: one watcher per directory tree, each with a
// thread that keeps one change read pending and turns the records it returns
// into operation records.
#include <atomic>
#include <mutex>
#include <vector>

#include "dirchange/dir_change.h"
#include "dirchange/path_kinds.h"
#include "vorn/cfg.h"
#include "vorn/deedbook.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/treewatch.h"
#include "vorn/utility.h"

class CTreewatchImpl : public CTreewatch, public std::enable_shared_from_this<CTreewatchImpl> {
 public:
  explicit CTreewatchImpl(const CGlobalClsPtr& registry);
  ~CTreewatchImpl() override;

  void set_monitor_dir(const std::wstring& dir) override;
  void set_notify_flags(std::uint32_t flags) override;
  void set_cache_size(std::uint32_t bytes) override { cache_size_ = bytes; }
  void set_exclusion_check(bool on) override { exclusion_check_ = on; }
  void start() override;
  void stop() override;
  void set_event_callback(const CTreewatchCallbackPtr& callback) override;

  // One read's change records; delivers a record per change, on this thread.
  void process_buffer(const std::uint8_t* data, std::size_t size);

 private:
  struct OldName {
    bool excluded;
    std::wstring path;
  };

  void watch_loop();
  void plan_kinds(vorn::platform::ChangeRecordReader ahead, const std::wstring& dir, std::size_t run);
  void handle_entry(std::uint32_t action, const std::wstring& path, std::size_t slot);
  void deliver(CARPPtr& record);
  void log_line(const std::string& text, std::uint32_t level);
  std::wstring monitor_dir();

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CCfg> cfg_;
  CTreewatchCallbackPtr callback_;
  std::wstring dir_;
  std::atomic<std::uint32_t> filter_{0x8F};
  std::atomic<std::uint32_t> cache_size_{0xA00000};
  std::atomic<bool> exclusion_check_{false};
  bool running_ = false;
  std::atomic<bool> stop_requested_{false};
  // Guards the directory, the running flag, the callback holder, the event and
  // the old names; never held while a callback runs.
  std::mutex mutex_;
  // Old names of renames waiting for their new name, which may come in a later read.
  std::vector<OldName> old_names_;
  std::shared_ptr<vorn::platform::ChangeEvent> event_;
  // Whether the paths of the records being handled are directories, found
  // for a run of records at once; used only by the thread handling them.
  vorn::platform::PathKinds kinds_;
  std::vector<std::uint32_t> kind_slots_;  // per record of the run: its path in kinds_
  std::string plan_path_;
  std::wstring plan_name_;
};

class CTreewatchMgmtImpl : public global_cls_base<CTreewatchMgmtImpl>, public CTreewatchMgmt {
 public:
  explicit CTreewatchMgmtImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  CTreewatchPtr new_watcher() override { return std::make_shared<CTreewatchImpl>(registry_); }

 private:
  CGlobalClsPtr registry_;
};
