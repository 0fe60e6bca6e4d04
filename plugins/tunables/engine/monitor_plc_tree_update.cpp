// Host B: whether a change is synchronised, and applying it to the HDB tree,
// at once or after the continuous-write delay.
#include <stdexcept>

#include "../path_helpers.h"
#include "delay_optimize_helper.h"
#include "monitor_plc_impl.h"
#include "vorn/log_ids.h"
#include "vorn/tunables.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;

// Exclusion comes first and is final. After it, a path that matches no exception counts as
// changed, whatever the operation.
bool CMonitorPLCImpl::on_b_obj_changed(const CARPPtr& record, bool keep_dir_ops) {
  check_ab_flag(true);
  if (is_path_excluded(record)) {
    report_event(translate("[Sync-Skipped] Cache or progress file skipped! [obj path]=") +
                     utility_->util_wide_to_utf8(record->get_obj_path_w()),
                 DEBUG);
    return false;
  }
  // Linux file names hold every byte but '/' and NUL, which a record cannot carry: none is malformed here.
  if (!match_plc_items(settings_.exception_index, record)) return true;
  const std::uint32_t fop = record->get_fop();
  // For a path that matches an exception, the removal of a directory gives true with keep_dir_ops
  // set, while the removal of a file gives false.
  return keep_dir_ops && record->get_is_dir() && (fop == ARP_FOP_REMOVE || fop == ARP_FOP_RENAME);
}

// The slot carries the write delay through the whole method: null when immediate, otherwise a new
// helper. The tree calls take it by reference and may exchange it, and whatever is left in it
// after the switch is armed at the end. A case that wants no later update therefore has to reset
// it.
void CMonitorPLCImpl::update_tree(const CARPPtr& record, bool immediate) {
  if (need_exit_now()) {
    report_event(translate("[mpi,udt][Policy Need Exit][path]=") +
                     utility_->util_wide_to_utf8(record->get_obj_path_w()),
                 CRITICAL);
    return;
  }
  try {
    check_ab_flag(true);
    auto hdb = get_hash_db();
    if (!hdb) throw std::runtime_error(translate("[mpi,udt]HDB NOT init! [plc]=") + settings_.plc_name);
    auto info = tunables()->create_file_obj_info(settings_.dir);
    if (!info) throw std::runtime_error("[mpi,ffoik] bad file obj info!");
    info->set_full_path(record->get_obj_path_w());
    info->set_is_dir(record->get_is_dir() != 0);
    auto new_delay = [&]() -> std::shared_ptr<void> {
      if (immediate) return nullptr;
      return std::make_shared<CDelayOptimizeHelper>(registry_, timer_runner(), true,
                                                    settings_.delay_for_continuous_write);
    };
    std::shared_ptr<void> slot = new_delay();
    std::weak_ptr<CHashNode> node;
    // The record the delayed update will run with. A rename treated as a create replaces it,
    // because the object is then found under the new path only.
    CARPPtr standing = record;
    auto as_create = [&] {
      fill_file_obj_info(info, record, !immediate);
      hdb->insert_obj(node, slot, info);
    };
    // Empties the caller's pointer as well, so the next tree call gets a null slot.
    auto cancel = [](std::shared_ptr<void>& held) {
      if (held) std::static_pointer_cast<CDelayOptimizeHelper>(held)->cancel();
      held.reset();
    };
    switch (record->get_fop()) {
      case ARP_FOP_CREATE:
        as_create();
        break;
      case ARP_FOP_WRITE_CONTENT:
      case ARP_FOP_WRITE_ATTRIB:
      case ARP_FOP_WRITE_SECURITY_ATTRIB:
        // The object may be gone again by the time its write is handled; then nothing is inserted
        // into the tree.
        if (utility_->util_path_exists(record->get_obj_path_w(), 1))
          as_create();
        else
          report_event(translate("[Skip] Object NOT found now, info=") + record->to_text(), DEBUG);
        break;
      case ARP_FOP_RENAME: {
        // A tree without the old path, or with another kind of object under it, has nothing to
        // rename: the new path is then inserted as if just created.
        if (hdb->has_obj_of_kind(record->get_obj_path_w(), record->get_is_dir() != 0)) {
          auto before = slot;
          hdb->rename_obj(slot, record->get_obj_path_w(), record->get_obj_path_new_w());
          // An unchanged slot means the rename is done and nothing is left to arm. A different one
          // was handed back by the tree: it is cancelled, the old entry removed and the new path
          // inserted with a fresh delay.
          if (slot == before) {
            slot.reset();
            break;
          }
          cancel(slot);
          hdb->remove_obj(slot, record->get_obj_path_w());
        }
        slot = new_delay();
        info->set_full_path(record->get_obj_path_new_w());
        fill_file_obj_info(info, record, !immediate);
        hdb->insert_obj(node, slot, info);
        standing = make_template_arp(record->get_obj_path_new_w(), record->get_is_dir() != 0);
        report_event(translate("[Optimized: Treat Rename as Create] info=") + record->to_text(), NOTICE);
        break;
      }
      case ARP_FOP_REMOVE: {
        auto before = slot;
        hdb->remove_obj(slot, record->get_obj_path_w());
        // The same exchange as in a rename: when the first call hands back another helper, that
        // one is cancelled and the removal repeated with an empty slot.
        if (slot != before) {
          cancel(slot);
          hdb->remove_obj(slot, record->get_obj_path_w());
        }
        slot.reset();
        break;
      }
      // Neither operation alters the object, so no delayed update is armed.
      case ARP_FOP_OPEN_NOT_FOUND:
      case ARP_FOP_READ:
        slot.reset();
        break;
      default:
        break;
    }
    if (slot) {
      auto delay = std::static_pointer_cast<CDelayOptimizeHelper>(slot);
      // Held weakly, so a waiting delay does not keep the engine alive, and one that runs out
      // after the engine is gone does nothing.
      std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
      {
        std::lock_guard<std::mutex> lock(delay->mutex);
        delay->arm([weak, standing, node] {
          if (auto engine = weak.lock()) engine->run_continuous_write_update(standing, node);
        });
      }
      report_event(translate("[Continuous Write Optimized] info=") + standing->to_text(), DEBUG);
    }
  } catch (const CSharedViolationError&) {
    // This one goes on to the caller; other exceptions are logged and end here.
    throw;
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "mpi,udt"), CRITICAL);
  }
}

// The result is written into info: either the object's data or the not-exist mark.
void CMonitorPLCImpl::build_b_obj_info(const CFileObjInfoPtr& info) {
  check_ab_flag(true);
  if (!info) throw std::runtime_error("[mpi,ffoik] bad file obj info!");
  // The path comes from host A's request: an object outside this policy's
  // directory, also through a link among its parents, is not described.
  const std::wstring path = info->get_full_path();
  // The joined path must equal the full path already in info, so the caller has to set both the
  // relative and the full path, and they must agree.
  if (vorn::tunables::join_under(*utility_, *cfg_, settings_.dir, info->get_relative_path()) != path) {
    report_event(translate("Path escapes the policy directory! [obj]=") + info->get_relative_path_utf8(),
                 CRITICAL);
    info->mark_not_exist();
    return;
  }
  bool describe = false;
  bool is_dir = false;
  if (utility_->util_path_exists(path, 1)) {
    is_dir = utility_->util_is_directory(path);
    // Directories are described without the filter; a file has to pass it, with keep_dir_ops off.
    // A file held back gets the same mark as a missing one.
    describe = is_dir || on_b_obj_changed(make_template_arp(path, false), false);
  }
  if (!describe) {
    info->mark_not_exist();
    return;
  }
  info->set_is_dir(is_dir);
  fill_file_obj_info(info, nullptr, false);
}
