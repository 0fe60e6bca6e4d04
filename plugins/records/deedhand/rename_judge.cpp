// What a rename means for the policy: a remove of the old object, a create of
// the new one, or a rename inside the directory; some directory renames are
// refused outright.
#include <stdexcept>

#include "actions_on_arp.h"
#include "vorn/log_ids.h"

namespace {
// The text from the last "." of the file name, or nothing.
std::wstring extension_of(const std::wstring& path) {
  // The name is cut out first, so a dot in a directory does not count: "/a.d/file" gives nothing,
  // "/a/x.tar.gz" gives ".gz".
  auto slash = path.find_last_of(L'/');
  auto name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}
}  // namespace

// True refuses the rename. False lets decide_arp go on to judge_arp_impl with the record as it now
// stands, perhaps rewritten to a remove or a create.
bool CActionsOnARP::judge_rename(const CARPPtr& record, const std::shared_ptr<CMonitorPLC>& plc) {
  if (record->get_fop() != ARP_FOP_RENAME) return false;
  const auto& dir = plc->get_dir();
  const bool old_inside = cfg->cfg_is_path_under(dir, record->get_obj_path_w());
  const bool new_inside = cfg->cfg_is_path_under(dir, record->get_obj_path_new_w());
  const bool is_dir = record->get_is_dir() != 0;

  if (old_inside && !new_inside) {
    write_policy_record_line(
        record, translate("New obj path is OUT of monitor dir. We treat this as remove operation."), 6);
    // A directory takes its contents along in one operation, so host A refuses it unless the
    // policy excepts all of its items; a single file goes on as a remove.
    if (is_dir && !is_b() && !plc->all_dir_items_excepted(record, true)) {
      log->log_error(
          vorn::log_id::DEEDHAND,
          translate("Intercept potential dangerous rename operation -1! [Append Info]=") + record->to_text());
      return true;
    }
    record->make_remove();
    return false;
  }
  if (!old_inside && new_inside) {
    write_policy_record_line(
        record, translate("Old obj path is OUT of monitor dir. We treat this as create operation."), 6);
    if (is_dir && is_b()) {
      plc->post_scan_dir(record->get_obj_path_new_w());
    } else if (is_dir && !plc->all_dir_items_excepted(record, false)) {
      log->log_error(
          vorn::log_id::DEEDHAND,
          translate("Intercept potential dangerous rename operation -2! [Append Info]=") + record->to_text());
      return true;
    }
    record->rename_to_create();
    return false;
  }
  // The throw ends in decide_arp's catch, which denies.
  if (!old_inside && !new_inside)
    throw std::runtime_error(translate("Old obj and new obj are both NOT under monitor dir."));

  auto create = deedbook->new_create_from_rename(record);
  if (is_b()) {
    const bool old_tracked = plc->on_b_obj_changed(record, true);
    const bool old_tracked_plain = plc->on_b_obj_changed(record, false);
    const bool new_tracked = plc->on_b_obj_changed(create, true);
    bool scan = false;
    // Tracked at one end only, the rename becomes a create or a remove. The last branch is left
    // with both ends tracked: the record stays a rename, and a directory is scanned because the
    // second check said no for the old path.
    if (!old_tracked && new_tracked) {
      record->rename_to_create();
    } else if (old_tracked && !new_tracked) {
      record->rename_to_remove();
      scan = true;
    } else if (!old_tracked_plain && new_tracked) {
      scan = true;
    }
    if (scan && is_dir) plc->post_scan_dir(create->get_obj_path_w());
  } else {
    const bool old_exempt = plc->check_obj(record);
    const bool new_exempt = plc->check_obj(create);
    // An exempt object is one check_obj accepts, which judge_arp_impl would allow: leaving the
    // exemption counts as a create, entering it as a remove.
    if (old_exempt && !new_exempt) {
      record->rename_to_create();
    } else if (!old_exempt && new_exempt) {
      record->rename_to_remove();
    }
  }
  // Asked again because the branches above may have rewritten the record. If ".tmp" is excluded,
  // "a.tmp" renamed to "a.php" is judged as a create.
  if (record->get_fop() == ARP_FOP_RENAME && !is_dir &&
      cfg->cfg_is_path_excluded(extension_of(record->get_obj_path_w())))
    record->rename_to_create();
  return false;
}
