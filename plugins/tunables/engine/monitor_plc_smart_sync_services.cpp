// The engine's side of smart sync: it makes the policy's smart-sync object at
// start, forwards host B's queue to it and turns objects into fix tasks.
#include "../path_helpers.h"
#include "../smart_sync.h"
#include "monitor_plc_impl.h"
#include "vorn/deedhand.h"
#include "vorn/log_ids.h"
#include "vorn/tunables.h"

// The restore services start on each call, smart sync only in its own mode.
void CMonitorPLCImpl::start_sync_services() {
  start_restore_services();
  if (!is_smart_sync_mode()) return;
  auto fresh = smart_sync_.with([&](std::shared_ptr<CSmartSync>& slot) -> std::shared_ptr<CSmartSync> {
    // A filled slot yields null, so a second call neither replaces the object nor starts it twice.
    if (slot) return nullptr;
    // It gets the engine weakly, because the engine itself owns it through the slot; two strong
    // references would keep both alive.
    return slot = std::make_shared<CSmartSync>(registry_, weak_from_this());
  });
  // Started only after the slot has been filled, so the object can already be found through the
  // engine.
  if (fresh) fresh->start_smart_sync();
}

void CMonitorPLCImpl::put_need_sync_items(const CARPPtr& record) {
  check_ab_flag(true);
  if (auto sync = get_smart_sync()) sync->smart_sync_queue_change(record);
}

// The caller has to expect null: that is the answer while no smart-sync object exists.
CBufPtr CMonitorPLCImpl::get_need_sync_items(const CBufPtr& request) {
  check_ab_flag(true);
  auto sync = get_smart_sync();
  return sync ? sync->smart_sync_answer_queue(request) : nullptr;
}

// The second path is set only when one is given. The task receives the engine through
// shared_from_this, so the engine must be owned by a shared_ptr.
void CMonitorPLCImpl::post_obj_task(std::uint32_t reason, bool is_dir, const std::wstring& path,
                                    const std::wstring& new_path, const CFileObjInfoPtr& peer) {
  CARPPtr record = make_template_arp(path, is_dir);
  if (!new_path.empty()) record->set_obj_path_new(new_path);
  auto deedhand = registry_->get_deedhand();
  if (!deedhand) throw std::runtime_error("bad Deedhand init!");
  deedhand->post_task(shared_from_this(), record, reason, nullptr, peer);
}

// Compares host B's description of one object with what lies here and posts a task only when they
// differ; the comparison's result code becomes the task's reason.
void CMonitorPLCImpl::smart_sync_check_obj(const CFileObjInfoPtr& peer) {
  check_ab_flag(false);
  if (!peer) throw std::runtime_error("[mpi,ffoik] bad file obj info!");
  // The record comes from host B: its object is looked for under this
  // policy's directory alone, never through a link that leads out of it.
  const std::wstring path = vorn::tunables::join_under(*utility_, *cfg_, settings_.dir, peer->get_relative_path());
  if (path.empty()) {
    report_event(
        translate("[Smart-Sync] Path escapes the policy directory! [obj]=") + peer->get_relative_path_utf8(),
        vorn::log_level::CRITICAL);
    return;
  }
  const bool exists = utility_->util_path_exists(path, 1);
  const bool is_dir = exists && utility_->util_is_directory(path);
  if (check_obj_by_path(path, is_dir, !peer->is_not_exist())) return;
  auto tunables = registry_->get_tunables();
  if (!tunables) throw std::runtime_error("bad Tunables init!");
  CFileObjInfoPtr local = tunables->create_file_obj_info(settings_.dir);
  std::wstring relative;
  cfg_->cfg_make_relative_path(relative, settings_.dir, path);
  local->set_relative_path(relative);
  local->set_full_path(path);
  // A missing object is still compared, marked as absent, so that compare_with can tell it from
  // one that is there.
  if (exists) {
    local->set_is_dir(is_dir);
    fill_file_obj_info(local, nullptr, false);
  } else {
    local->mark_not_exist();
  }
  const std::uint32_t result = peer->compare_with(local);
  if (result == FONCR_NO_PROBLEM) {
    report_event(translate("[Smart-Sync] It is OK.") + utility_->util_wide_to_utf8(path),
                 vorn::log_level::DEBUG);
    return;
  }
  post_obj_task(result, local->is_dir(), path, L"", peer);
}
