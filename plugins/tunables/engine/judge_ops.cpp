// The questions the judgement of operation records asks a policy. Where the
// engine's scans and its HDB exchange are not in place yet, the answer is the
// one that keeps the decision order sound: nothing queued, no gate open.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "monitor_plc_impl.h"
#include "vorn/deedbook.h"
#include "vorn/exc_text.h"
#include "vorn/hash_db.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"

namespace {
const char kOnlyB[] = "Bad ab_flag! Only accept B policy.";
}

bool CMonitorPLCImpl::rw_allow_read(bool set, bool value) {
  std::lock_guard<std::mutex> lock(rw_switch_mutex_);
  if (set) rw_read_allowed = value;
  return rw_read_allowed;
}

bool CMonitorPLCImpl::rw_allow_write(bool set, bool value) {
  std::lock_guard<std::mutex> lock(rw_switch_mutex_);
  if (set) rw_write_allowed = value;
  return rw_write_allowed;
}

// The background scan belongs to the engine's scan service, which is not started here.
void CMonitorPLCImpl::post_scan_dir(const std::wstring&) {}

// No scanner settings are consumed yet: nothing to hand over.
void CMonitorPLCImpl::check_anti_virus(const CARPPtr&) {}

bool CMonitorPLCImpl::on_b_obj_changed(const CARPPtr& record, bool) {
  if (!is_b_policy()) throw std::runtime_error(kOnlyB);
  if (cfg_->cfg_is_path_excluded(record->get_obj_path_w())) {
    report_event(translate("[Sync-Skipped] Cache or progress file skipped! [obj path]=") +
                     utility_->util_wide_to_utf8(record->get_obj_path_w()),
                 vorn::log_level::DEBUG);
    return false;
  }
  return true;
}

void CMonitorPLCImpl::update_tree(const CARPPtr&, bool) {
  if (!is_b_policy()) {
    report_event(std::string("[mpi,udt,STDE] info=") + kOnlyB, vorn::log_level::CRITICAL);
    return;
  }
}

void CMonitorPLCImpl::put_need_sync_items(const CARPPtr&) {
  if (!is_b_policy()) throw std::runtime_error(kOnlyB);
}

// Without a smart-sync object nothing can be queued for host B.
bool CMonitorPLCImpl::submit_to_smart_sync(const CARPPtr&) {
  return false;
}

// No lock-dir gate is configured to open.
bool CMonitorPLCImpl::check_lock_dir_control(const CARPPtr&) {
  return false;
}

bool CMonitorPLCImpl::all_dir_items_excepted(const CARPPtr& record, bool at_source) {
  if (!record->get_is_dir() || record->get_fop() != ARP_FOP_RENAME) return true;
  auto deedbook = registry_->get_deedbook();
  if (!deedbook) throw std::runtime_error("bad Deedbook init!");
  CARPPtr dir_record = at_source ? record : deedbook->new_create_from_rename(record);
  if (!check_obj(dir_record)) return true;

  const std::wstring old_dir = record->get_obj_path_w();
  const std::wstring new_dir = record->get_obj_path_new_w();
  std::wstring reached;
  try {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto options = fs::directory_options::none;
    if (is_b_policy() && !keep_symbol_link) options = fs::directory_options::follow_directory_symlink;
    fs::recursive_directory_iterator it(vorn::to_fs_path(old_dir), options, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      reached = vorn::from_fs_path(it->path());
      auto item = deedbook->new_arp(false);
      item->set_context(record->get_context());
      item->set_src_process(record->get_src_process_w());
      item->set_source(record->get_source());
      item->set_pos(record->get_pos());
      const bool is_dir = utility_->util_is_directory(reached);
      std::wstring path = reached;
      if (!at_source) path = new_dir + reached.substr(old_dir.size());
      item->set_obj_path_dir(path, is_dir ? 1 : 0);
      item->set_sfop(at_source ? ARP_OP_REMOVE : ARP_OP_CREATE);
      if (!check_obj(item)) {
        report_event(translate("Found one NOT exception item in source directory: ") +
                         utility_->util_wide_to_utf8(path),
                     vorn::log_level::ERROR);
        return false;
      }
    }
    if (ec) {
      std::string line = "[mpi,hascedwro]" + ec.message() + " [obj]=" + utility_->util_wide_to_utf8(old_dir);
      if (!reached.empty()) line += " [post-increment path]=" + utility_->util_wide_to_utf8(reached);
      report_event(line, vorn::log_level::CRITICAL);
    }
  } catch (...) {
    report_event(vorn::current_exception_text("mpi,hascedwro"), vorn::log_level::CRITICAL);
  }
  return true;
}

// The engine's full access decision comes with its change check; until then an
// illegal read passes and an illegal change is refused.
std::uint32_t CMonitorPLCImpl::get_action_on_illegal_obj(const CARPPtr& record) {
  if (is_smart_sync_mode() || actions_on_illegal_obj == 3) return 2;
  return record->is_read() ? 2 : 3;
}

bool CMonitorPLCImpl::is_obj_in_hdb(const CARPPtr& record) {
  if (dir_update_method != 2) return false;
  auto db = get_hash_db();
  if (!db) return false;
  auto has = [&](const std::wstring& path) {
    return db->has_obj_of_kind(path, false) || db->has_obj_of_kind(path, true);
  };
  if (record->get_fop() != ARP_FOP_RENAME) return has(record->get_obj_path_w());
  try {
    return has(record->get_obj_path_w());
  } catch (...) {
    return has(record->get_obj_path_new_w());
  }
}

std::uint64_t CMonitorPLCImpl::get_change_counter(std::uint32_t type) {
  if (type == 0 || type > 25) throw std::runtime_error("[mpi,ooc] bad cfs type!");
  if (type > 15) return 0;
  std::lock_guard<std::mutex> lock(change_counters_mutex_);
  return change_counters_[type - 1];
}

std::uint64_t CMonitorPLCImpl::inc_change_counter(std::uint32_t type) {
  if (type == 0 || type > 25) throw std::runtime_error("[mpi,ooc] bad cfs type!");
  if (type > 15) return 0;
  std::lock_guard<std::mutex> lock(change_counters_mutex_);
  return ++change_counters_[type - 1];
}
