#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "all_sp.h"
#include "vorn/main.h"
#include "vorn/net.h"
#include "vorn/utility.h"

class CKeepAllConfigLatest;
class CUploadAllStatistics;
class CMonitorProductReg;

// The main object of the plug-in host.
class CMainImpl : public CAllSP, public std::enable_shared_from_this<CMainImpl>, public CMain {
 public:
  explicit CMainImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  ~CMainImpl() override;

  // The net-server thread replaces the server while the destructor may stop it.
  CNetServerPtr net_server();
  void set_net_server(const CNetServerPtr& server);

  CGlobalClsPtr registry_;
  // Held for the life of the process: the single-instance lock.
  std::shared_ptr<CFileLock> instance_lock_;

 private:
  std::mutex net_server_mutex_;
  CNetServerPtr net_server_;

 public:
  // The links to the cloud management service and the cloud log centre, and the further link.
  CNetLinkPtr cloud_cc_link_;
  CNetLinkPtr cloud_log_link_;
  CNetLinkPtr further_link_;
  std::shared_ptr<CKeepAllConfigLatest> keeper_;
  std::shared_ptr<CUploadAllStatistics> uploader_;
  std::shared_ptr<CMonitorProductReg> reg_guard_;
  // An instance of both roles runs one command server for both.
  bool net_server_started_ = false;
};

// Records that init has run in this process.
class CProduct {};

void start_product(const std::wstring& host_program_path, CGlobalClsPtr* registry_out);
void run_main_process(const std::shared_ptr<CMainImpl>& main_obj, CGlobalClsPtr* registry_out);
void load_plugins(const std::shared_ptr<CMainImpl>& main_obj);

// Run mode and the ask-data handler.
void load_aoad_handlers(const std::shared_ptr<CMainImpl>& main_obj);
void load_aoad_module(const std::shared_ptr<CMainImpl>& main_obj, const std::string& short_name,
                      std::shared_ptr<CNetProactorActionOnAskData>& out);
void select_run_mode(const std::shared_ptr<CMainImpl>& main_obj);
void run_ab_mode(const std::shared_ptr<CMainImpl>& main_obj);
void open_cloud_cc_link(const std::shared_ptr<CMainImpl>& main_obj);
void open_cloud_log_link(const std::shared_ptr<CMainImpl>& main_obj);
void open_further_link(const std::shared_ptr<CMainImpl>& main_obj);
void start_net_server(const std::shared_ptr<CMainImpl>& main_obj);
void run_net_server(const std::weak_ptr<CMainImpl>& main_obj, CNetServerPtr server);

// The start-up settings dump.
void dump_startup_settings(const std::shared_ptr<CSystemInfo>& info);

// The build number of main.
constexpr std::uint32_t kMainBuild = 19080102;
