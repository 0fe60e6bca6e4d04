// The ask-data handler and the protected-host run mode: the IPC supervisor,
// the driver link, the resource monitor, the cloud links and their keeper
// and uploader, the policy refresh, the service-registry guard and the
// network command server.
#include <Poco/SharedLibrary.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config_keeper.h"
#include "main_impl.h"
#include "product_reg_guard.h"
#include "statistics_uploader.h"
#include "vorn/bytebarge.h"
#include "vorn/cfg.h"
#include "vorn/exit.h"
#include "vorn/kernbridge.h"
#include "vorn/loadgauge.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/pipehand.h"
#include "vorn/policy.h"
#include "vorn/port_holder.h"
#include "vorn/registry.h"
#include "vorn/xlever.h"

using vorn::log_id::MAIN;

namespace {
constexpr int kResourceMonitorAttempts = 10;
constexpr auto kResourceMonitorPause = std::chrono::milliseconds(500);
constexpr auto kNetServerRetry = std::chrono::seconds(30);
}  // namespace

CMainImpl::~CMainImpl() {
  if (auto server = net_server()) server->net_server_stop();
}

CNetServerPtr CMainImpl::net_server() {
  std::lock_guard<std::mutex> lock(net_server_mutex_);
  return net_server_;
}

void CMainImpl::set_net_server(const CNetServerPtr& server) {
  std::lock_guard<std::mutex> lock(net_server_mutex_);
  net_server_ = server;
}

void load_aoad_handlers(const std::shared_ptr<CMainImpl>& m) {
  std::shared_ptr<CNetProactorActionOnAskData> handler;
  load_aoad_module(m, m->utility->util_is_alarm_only() ? "alarmhand" : "twinhand", handler);
  m->net->net_set_aoad(handler);
  m->bytebarge->set_ask_data_handler(handler);
}

void load_aoad_module(const std::shared_ptr<CMainImpl>& m, const std::string& short_name,
                      std::shared_ptr<CNetProactorActionOnAskData>& out) {
  auto& r = m->registry_;
  std::wstring path = join_path(resolve_program_dir(r->get_program_dir()),
                                m->utility->util_utf8_to_wide(r->make_plugin_file_name(short_name)));
  // The library object goes without unloading: the handler lives in the module.
  Poco::SharedLibrary lib(m->utility->util_wide_to_utf8(path));
  auto fn = reinterpret_cast<aoad_init_fn>(lib.getSymbol("init"));
  fn(&m->registry_, &out);
}

void select_run_mode(const std::shared_ptr<CMainImpl>& m) {
  run_ab_mode(m);
}

void run_ab_mode(const std::shared_ptr<CMainImpl>& m) {
  if (m->utility->util_is_alarm_only()) {
    open_further_link(m);
    return;
  }
  m->pipehand->start();
  m->kernbridge->start();
  m->xlever->xlever_start(0);

  auto clock = m->utility->util_clock();
  for (int attempt = 0; attempt < kResourceMonitorAttempts; ++attempt) {
    if (m->cfg->cfg_component_version(1, 0, 0) != 0) {
      auto settings = m->cfg->cfg_get_loadgauge_cfg();
      if (!settings) throw std::runtime_error("[mi,dwfabm] bad resource monitor config!");
      if (!settings->loadgauge_cfg_is_enabled()) break;
      if (m->loadgauge->loadgauge_start() != 0) break;
    }
    clock->sleep_for(kResourceMonitorPause);
  }

  open_cloud_log_link(m);
  open_cloud_cc_link(m);
  if (m->cloud_cc_link_ && m->cfg->cfg_is_keeper_running()) {
    m->keeper_ = std::make_shared<CKeepAllConfigLatest>(m->registry_, m->cloud_cc_link_);
    m->keeper_->start();
  }

  std::ostringstream err;
  try {
    m->policy->policy_refresh();
  } catch (const std::exception& e) {
    err << "[MP,STDE-1] info=" << e.what();
  } catch (...) {
    err << "[MP,OTHE-1]";
  }
  if (!err.str().empty()) m->log->log_critical(MAIN, err.str());

  if (m->utility->util_is_windows()) {
    m->reg_guard_ = std::make_shared<CMonitorProductReg>(m->registry_);
    m->reg_guard_->start();
  }

  if (m->cfg->cfg_is_host_b()) {
    m->cfg->cfg_refresh();
    if (m->cfg->cfg_is_cs_enabled())
      m->log->log_notice(MAIN, m->translate("[Tips] The net server is for CS also..."));
    start_net_server(m);
  }
  if (m->cfg->cfg_is_host_a() && m->cfg->cfg_is_cs_enabled()) {
    m->log->log_notice(MAIN, m->translate("Create net server for CS..."));
    start_net_server(m);
  }

  if (m->cloud_log_link_) {
    m->uploader_ = std::make_shared<CUploadAllStatistics>(m->registry_, m->cloud_log_link_);
    m->uploader_->start();
  }
}

namespace {
// A link to the address the setting names, started.
CNetLinkPtr start_link(const std::shared_ptr<CMainImpl>& m,
                       void (CCfg::*address)(std::string&, std::uint16_t&)) {
  std::string host;
  std::uint16_t port = 0;
  ((*m->cfg).*address)(host, port);
  auto link = m->net->net_open_link(host, port);
  link->net_link_start();
  return link;
}
}  // namespace

void open_cloud_cc_link(const std::shared_ptr<CMainImpl>& m) {
  if (m->cfg->cfg_is_cloud_cc_disabled()) {
    m->log->log_warning(MAIN, m->translate("Disable connection to steerhouse."));
    return;
  }
  m->cloud_cc_link_ = start_link(m, &CCfg::cfg_get_cloud_cc_addr);
}

void open_cloud_log_link(const std::shared_ptr<CMainImpl>& m) {
  if (m->cfg->cfg_is_cloud_log_disabled()) {
    m->log->log_warning(MAIN, m->translate("Disable connection to cloud log center."));
    return;
  }
  m->cloud_log_link_ = start_link(m, &CCfg::cfg_get_cloud_log_addr);
  m->log->log_set_cloud_link(m->cloud_log_link_, true);
}

void open_further_link(const std::shared_ptr<CMainImpl>& m) {
  m->further_link_ = start_link(m, &CCfg::cfg_get_further_link_addr);
}

void start_net_server(const std::shared_ptr<CMainImpl>& m) {
  // An instance of both roles reaches this twice; its one server serves both.
  if (m->net_server_started_) return;
  // The first server is made before the start goes on: a port that cannot
  // be had (the net plug-in tries again while an instance still ends) fails
  // the start, rather than a host that answers no peer and says it works.
  CNetServerPtr first;
  std::string failure;
  try {
    first = m->net->net_make_server();
  } catch (...) {
    failure = vorn::failure_text(*m->utility, "MP,SRV");
  }
  // Named with the setting that gives the port and the process that holds it.
  if (!first)
    throw std::runtime_error(m->translate("The command server cannot listen: ") + failure +
                             vorn::port_in_use_note("net.server_port", m->cfg->cfg_get_net_server_port()) +
                             m->translate(" The product does not start without it."));
  m->set_net_server(first);
  std::thread([weak = std::weak_ptr<CMainImpl>(m), first] { run_net_server(weak, first); }).detach();
  m->net_server_started_ = true;
}

void run_net_server(const std::weak_ptr<CMainImpl>& weak, CNetServerPtr server) {
  auto m = weak.lock();
  if (!m) return;
  for (;;) {
    if (m->exit->is_exiting()) return;
    std::string failure;
    try {
      if (!server) {
        server = m->net->net_make_server();
        m->set_net_server(server);
      }
      server->net_server_run();
    } catch (...) {
      failure = vorn::failure_text(*m->utility, "MP,SRV");
    }
    server.reset();
    if (failure.empty()) continue;
    m->log->log_fatal(vorn::log_id::MAIN_SERVER,
                      failure + m->translate(" We will retry after 30 seconds..."));
    m->utility->util_clock()->sleep_for(kNetServerRetry);
  }
}
