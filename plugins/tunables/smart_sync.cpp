#include "smart_sync.h"

#include <stdexcept>
#include <thread>

#include "path_helpers.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/path_confine.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::INFO;
using vorn::log_level::NOTICE;
using vorn::log_level::WARNING;

CSmartSync::CSmartSync(const CGlobalClsPtr& registry, const std::weak_ptr<CMonitorPLC>& policy)
    : CQELClassCounter(registry, "SMRTS"),
      CLanguage(registry),
      registry_(registry),
      utility_(registry->get_utility()),
      cfg_(registry->get_cfg()),
      net_(registry->get_net()),
      xlever_(registry->get_xlever()) {
  if (!utility_) throw std::runtime_error("bad utility init!");
  auto locked = policy.lock();
  if (!locked) throw std::runtime_error("[smrts] bad plc!");
  policy_ = policy;
  settings_ = locked->get_smart_sync_cfg();
  if (!settings_) throw std::runtime_error("[smrts] bad config!");
  requester_key_ = utility_->util_random_u64();
  aware_set_ = std::make_shared<CSmartItemsForA>(registry);
  need_sync_items_ = std::make_shared<CNeedSyncItemsForAB>(registry);
}

CSmartSync::~CSmartSync() {
  if (b_link_) b_link_->net_link_stop();
}

void CSmartSync::start_smart_sync() {
  auto policy = policy_.lock();
  if (!policy) return;
  auto self = shared_from_this();
  if (policy->is_a_policy()) std::thread([self] { self->submit_items_thread(); }).detach();
  if (settings_->get_active_transmission()) {
    smart_sync_log(translate("Enable active transmission."), NOTICE);
    if (policy->is_a_policy())
      std::thread([self] { self->request_b_queue_thread(); }).detach();
    else
      std::thread([self] { self->clean_queue_thread(); }).detach();
  }
}

std::string CSmartSync::path_in_dir(const std::shared_ptr<CMonitorPLC>& policy, const std::wstring& path) {
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  std::wstring relative;
  cfg_->cfg_make_relative_path(relative, policy->get_dir(), path);
  return utility_->util_wide_to_utf8(relative);
}

std::wstring CSmartSync::confined_path(const std::wstring& dir, const std::string& path) {
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  // Paths come from host B: only a relative path that stays inside the
  // policy directory, also through the links of its parent directories, is
  // joined to it.
  std::string fault = vorn::relative_path_fault(path, vorn::PathForm::linux_form);
  std::wstring full;
  if (fault.empty()) {
    full = vorn::tunables::join_under(*utility_, *cfg_, dir, utility_->util_utf8_to_wide(path));
    if (full.empty()) fault = "path leaves its root: " + path;
  }
  if (!fault.empty())
    throw std::runtime_error("Path escapes the policy directory! [obj]=" + path + " (" + fault + ")");
  return full;
}

void CSmartSync::smart_sync_submit(const CARPPtr& record) {
  auto policy = policy_.lock();
  if (!policy || !record) return;
  try {
    const std::string path = path_in_dir(policy, record->get_obj_path_w());
    // A known object is asked for again in the next pass of the submit thread.
    if (utility_->util_path_exists(record->get_obj_path_w(), 1) && !aware_set_->touch(path)) return;
    if (auto link = is_b_online(policy, true)) request_foi(link, policy, path);
  } catch (...) {
    smart_sync_log(vorn::failure_text(*utility_, "ss,a"), CRITICAL);
  }
}

void CSmartSync::smart_sync_queue_change(const CARPPtr& record) {
  if (!record || !settings_->get_active_transmission()) return;
  NsiOp op{};
  switch (record->get_fop()) {
    case ARP_FOP_CREATE:
    case ARP_FOP_WRITE_CONTENT:
    case ARP_FOP_WRITE_ATTRIB:
    case ARP_FOP_WRITE_SECURITY_ATTRIB:
      op = NsiOp::create_or_modify;
      break;
    case ARP_FOP_RENAME:
      op = NsiOp::rename;
      break;
    case ARP_FOP_REMOVE:
      op = NsiOp::remove;
      break;
    default:
      return;
  }
  auto policy = policy_.lock();
  if (!policy) return;
  auto item = std::make_shared<CNeedSyncItem>(utility_);
  item->op = op;
  item->path = path_in_dir(policy, record->get_obj_path_w());
  if (op == NsiOp::rename) item->new_path = path_in_dir(policy, record->get_obj_path_new_w());
  need_sync_items_->push_item(item);
}

CBufPtr CSmartSync::smart_sync_answer_queue(const CBufPtr& request) {
  return need_sync_items_->answer_queue_request(request);
}

CNetLinkPtr CSmartSync::is_b_online(const std::shared_ptr<CMonitorPLC>& policy, bool log_when_offline) {
  CNetLinkPtr link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    if (!b_link_ && net_) {
      b_link_ = net_->net_open_link(policy->get_b_addr(), policy->get_b_port());
      if (b_link_) b_link_->net_link_set_purpose(CNetLinkPurpose::b_host);
      if (b_link_) b_link_->net_link_start();
    }
    link = b_link_;
  }
  if (link && link->net_link_is_ready()) return link;
  if (log_when_offline)
    smart_sync_log(translate("[B Host NOT online].Remote=") + policy->get_b_addr() + ":" +
                       std::to_string(policy->get_b_port()),
                   CRITICAL);
  return nullptr;
}

void CSmartSync::request_foi(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                             const std::string& path) {
  smart_sync_log(translate("Request FOI: [") + policy->get_plc_name() + "] " + path, INFO);
  if (!link) return;
  try {
    CBufPtr body = utility_->util_copy_buf(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    const std::uint32_t cmd = utility_->util_is_windows() ? UADC_QUERY_FOI_2 : UADC_QUERY_FOI_3;
    link->net_link_send_for_policy(cmd, policy->get_plc_name(), body, false);
  } catch (...) {
    smart_sync_log(vorn::failure_text(*utility_, "ss,stb") + translate(" [obj]=") + path, CRITICAL);
  }
}

void CSmartSync::process_need_sync_items(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                                         const std::shared_ptr<CNeedSyncItemList>& items) {
  if (!items || items->empty()) return;
  smart_sync_log(translate("[Active Transmission] Number of items which need to be sync: ") +
                     std::to_string(items->size()),
                 WARNING);
  if (xlever_ && !xlever_->xlever_is_active()) {
    smart_sync_log(
        translate("Lock dir control is enabled. Auto request sync file objects with host B is disabled."),
        INFO);
    return;
  }
  const std::wstring dir = policy->get_dir();
  for (const auto& item : *items) {
    try {
      apply_item(link, policy, dir, *item);
    } catch (...) {
      smart_sync_log(smart_sync_op_text(item->op) + vorn::failure_text(*utility_, "ss,aonsi"), CRITICAL);
    }
  }
}

void CSmartSync::apply_item(const CNetLinkPtr& link, const std::shared_ptr<CMonitorPLC>& policy,
                            const std::wstring& dir, const CNeedSyncItem& item) {
  switch (item.op) {
    case NsiOp::create_or_modify:
      confined_path(dir, item.path);
      request_foi(link, policy, item.path);
      return;
    case NsiOp::remove: {
      if (item.path.empty()) return;
      const std::wstring full = confined_path(dir, item.path);
      const bool is_dir = utility_->util_path_exists(full, 1) && utility_->util_is_directory(full);
      if (policy->check_obj_by_path(full, is_dir, false)) return;
      policy->post_obj_task(is_dir ? FONCR_SYNC_REMOVE_DIR : FONCR_SYNC_REMOVE_FILE, is_dir, full, L"",
                            nullptr);
      return;
    }
    case NsiOp::rename: {
      const std::wstring from = confined_path(dir, item.path);
      const std::wstring to = confined_path(dir, item.new_path);
      if (!utility_->util_path_exists(from, 1)) {
        request_foi(link, policy, item.new_path);
        return;
      }
      const bool is_dir = utility_->util_is_directory(from);
      if (policy->check_obj_by_path(from, is_dir, true)) return;
      policy->post_obj_task(is_dir ? FONCR_SYNC_DIR_RENAME : FONCR_SYNC_FILE_RENAME, is_dir, from, to,
                            nullptr);
      return;
    }
    default:
      throw std::runtime_error("Unknown OP: " + std::to_string(static_cast<std::uint32_t>(item.op)));
  }
}

bool CSmartSync::smart_sync_should_stop() {
  auto policy = policy_.lock();
  return !policy || std::atomic_ref<std::uint8_t>(*policy->is_policy_need_exit()).load() != 0;
}

std::string CSmartSync::smart_sync_op_text(NsiOp op) {
  switch (op) {
    case NsiOp::create_or_modify:
      return "[Create-Or-Modify]";
    case NsiOp::rename:
      return "[Rename]";
    case NsiOp::remove:
      return "[Remove]";
    default:
      return "[Unknown-SSSEAT]=" + std::to_string(static_cast<std::uint32_t>(op));
  }
}

void CSmartSync::smart_sync_log(const std::string& text, std::uint32_t level) {
  const std::string line = translate("[Smart-Sync] ") + text;
  if (auto policy = policy_.lock())
    policy->report_event(line, level);
  else
    utility_->util_log_event(vorn::log_id::MAIN, line, level);
}

template <class Body>
void CSmartSync::run_cycles(std::uint64_t period_ms, const std::string& exit_line, const char* tag,
                            Body body) {
  auto clock = utility_->util_clock();
  while (!smart_sync_should_stop()) {
    clock->sleep_for(vorn::bounded_wait(static_cast<std::int64_t>(period_ms)));
    auto policy = policy_.lock();
    if (!policy) continue;
    try {
      body(policy);
    } catch (...) {
      smart_sync_log(vorn::failure_text(*utility_, tag), CRITICAL);
    }
  }
  smart_sync_log(exit_line, DEBUG);
}

void CSmartSync::submit_items_thread() {
  auto since = utility_->util_clock()->steady_now();
  run_cycles(settings_->get_piriod_for_submit_to_b(), translate("The thread of submit item to host B exit."),
             "ss,tstb", [&](const std::shared_ptr<CMonitorPLC>& policy) {
               smart_sync_log(
                   translate("Total files currently awared: ") + std::to_string(aware_set_->count()),
                   utility_->util_span_passed(since, 300000, 1) ? NOTICE : INFO);
               std::shared_ptr<CSmartItemList> due;
               aware_set_->take_touched(due, settings_->get_timeout_for_old_pages());
               smart_sync_log(translate("Number of file objects of which need to be checked again: ") +
                                  std::to_string(due->size()),
                              INFO);
               if (due->empty()) return;
               auto link = is_b_online(policy, true);
               if (!link) return;
               if (xlever_ && !xlever_->xlever_is_active()) {
                 smart_sync_log(
                     translate("Lock dir control is enabled. Auto check file objects is disabled."), INFO);
                 return;
               }
               for (const auto& item : *due) request_foi(link, policy, item->get_path());
             });
}

void CSmartSync::request_b_queue_thread() {
  run_cycles(settings_->get_host_a_req_freq(),
             translate("[Active Transmission] The request host B queue thread exit."), "ss,teharbq",
             [&](const std::shared_ptr<CMonitorPLC>& policy) {
               auto link = is_b_online(policy, false);
               if (!link) return;
               CBufPtr answer;
               link->net_link_request_for_policy(answer, UADC_REQ_SYNC_QUEUE, policy->get_plc_name(),
                                                 need_sync_items_->make_queue_request(requester_key_), 30000);
               process_need_sync_items(link, policy, need_sync_items_->get_items_from_reply(answer));
             });
}

void CSmartSync::clean_queue_thread() {
  run_cycles(settings_->get_clean_old_in_queue_freq(),
             translate("[Active Transmission] The clean queue thread exit."), "ss,tehbcq",
             [&](const std::shared_ptr<CMonitorPLC>&) {
               smart_sync_log(translate("Shrink queue..."), INFO);
               need_sync_items_->shrink_queue(settings_->get_max_queue_size(),
                                              settings_->get_time_scope_in_queue());
             });
}
