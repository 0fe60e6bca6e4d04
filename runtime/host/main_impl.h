#pragma once
#include <memory>
#include <string>

#include "all_sp.h"
#include "vorn/main.h"
#include "vorn/utility.h"

// The main object of the plug-in host.
class CMainImpl : public CAllSP, public std::enable_shared_from_this<CMainImpl>, public CMain {
 public:
  explicit CMainImpl(const CGlobalClsPtr& registry) : registry_(registry) {}

  CGlobalClsPtr registry_;
  // Held for the life of the process: the single-instance lock.
  std::shared_ptr<CFileLock> instance_lock_;
};

// Records that init has run in this process.
class CProduct {};

void start_product(const std::wstring& host_program_path, CGlobalClsPtr* registry_out);
void run_main_process(const std::shared_ptr<CMainImpl>& main_obj, CGlobalClsPtr* registry_out);
void load_plugins(const std::shared_ptr<CMainImpl>& main_obj);

// Run mode and the ask-data handler.
void load_aoad_handlers(const std::shared_ptr<CMainImpl>& main_obj);
void select_run_mode(const std::shared_ptr<CMainImpl>& main_obj);

// The start-up settings dump.
void dump_startup_settings(const std::shared_ptr<CSystemInfo>& info);

// The build number of main.
constexpr std::uint32_t kMainBuild = 19080102;
