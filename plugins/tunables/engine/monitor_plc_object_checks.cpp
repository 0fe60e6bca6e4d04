// The small questions asked of a policy about one object: exempt from
// checking, covered by the hash exceptions, in the HDB, marked, and whether
// the web-shell scanner should look at it.
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <filesystem>
#include <stdexcept>
#include <boost/property_tree/ptree.hpp>

#include "monitor_plc_impl.h"
#include "vorn/log_ids.h"
#include "vorn/pipehand.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using vorn::log_level::CRITICAL;

namespace {

// The scanner settings of a policy: "active", and "extensions" (a list; empty accepts every file).
bool scanner_on(const std::shared_ptr<CAntiVirusCfg>& cfg) {
  // A null configuration or a missing "active" key counts as off; any value other than exactly "0"
  // counts as on.
  return cfg && cfg->settings_tree().get<std::string>("active", "0") != "0";
}

// Dereferences cfg without a check, so scanner_on must have said yes first, as check_anti_virus
// ensures. An empty path is refused even when the list accepts every file, so the unused new path
// of a plain event cannot match.
bool scanner_accepts(const std::shared_ptr<CAntiVirusCfg>& cfg, const std::wstring& path) {
  if (path.empty()) return false;
  std::string list = cfg->settings_tree().get<std::string>("extensions", "");
  std::vector<std::string> wanted;
  boost::algorithm::split(wanted, list, boost::is_any_of(",; "), boost::token_compress_on);
  // Compressing separators still leaves an empty token at either end: "php, jsp;" splits into
  // "php", "jsp" and "". Without this step an empty list, which splits into one empty token, would
  // not count as empty below.
  wanted.erase(std::remove(wanted.begin(), wanted.end(), std::string()), wanted.end());
  if (wanted.empty()) return true;
  std::string ext = vorn::to_fs_path(path).extension().string();
  // List entries are compared without the dot and without regard to case: "/a/x.PHP" gives "PHP",
  // which matches "php". A file without an extension matches no entry of a non-empty list.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (auto& w : wanted)
    if (boost::algorithm::iequals(w, ext)) return true;
  return false;
}

}  // namespace

// True means the object is exempt. The policy-wide switches are asked first, then the skipped
// paths, and the exception items are matched only when none of those has settled it.
bool CMonitorPLCImpl::check_obj(const CARPPtr& record) {
  check_ab_flag(false);
  if (cfg_->cfg_check_switch(false, false) && !settings_.cache_file_skip_disabled) return true;
  if (is_rw_switch_mode() && settings_.rw_allow_read_ && settings_.rw_allow_write_) return true;
  if (is_path_excluded(record)) {
    report_event(translate("[Monitor-Skipped] Cache or progress file skipped! [obj path]=") +
                     utility_->util_wide_to_utf8(record->get_obj_path_w()),
                 vorn::log_level::DEBUG);
    return true;
  }
  return match_plc_items(settings_.exception_index, record);
}

// The source is set before the record is judged, so that check_obj already sees it as a fix.
bool CMonitorPLCImpl::check_obj_by_path(const std::wstring& path, bool is_dir, bool as_fix) {
  auto record = make_template_arp(path, is_dir);
  if (as_fix) record->set_source(ARP_SRC_FIX_DIFFERENT);
  return check_obj(record);
}

// The sense is the reverse of check_obj: true means that no hash exception item covers the object.
bool CMonitorPLCImpl::is_outside_exception_plc(const CARPPtr& record) {
  return !match_plc_items(settings_.hash_exception_index, record);
}

bool CMonitorPLCImpl::is_outside_exception_plc_path(const std::wstring& path) {
  // Without hash-exception items no record is needed to know the answer.
  if (!settings_.hash_exception_index) return true;
  auto deedbook = registry_->get_deedbook();
  if (!deedbook) throw std::runtime_error("bad Deedbook init!");
  auto record = deedbook->new_arp(true);
  record->set_obj_path(path);
  return is_outside_exception_plc(record);
}

// Answers for the contents of a renamed directory, on its old side (at_source) or its new side.
// True also comes back when there is nothing to walk: not a directory, not a rename, or a
// directory that is not itself exempt. False means that a non-exempt item was found, and the walk
// stops at the first one.
bool CMonitorPLCImpl::all_dir_items_excepted(const CARPPtr& record, bool at_source) {
  if (!record->get_is_dir() || record->get_fop() != ARP_FOP_RENAME) return true;
  auto deedbook = registry_->get_deedbook();
  if (!deedbook) throw std::runtime_error("bad Deedbook init!");
  CARPPtr dir_record = at_source ? record : deedbook->new_create_from_rename(record);
  if (!check_obj(dir_record)) return true;
  const std::wstring old_dir = record->get_obj_path_w();
  const std::wstring new_dir = record->get_obj_path_new_w();
  std::string reached;
  try {
    // Linked directories are entered only under a B policy that does not keep symbolic links;
    // otherwise the link is judged as one item and not descended into.
    auto options = is_b_policy() && !settings_.keep_symbol_link ? fs::directory_options::follow_directory_symlink
                                                      : fs::directory_options::none;
    std::error_code ec;
    // Both sides walk the old directory, so the tree must still be there; the new side's paths are
    // worked out from it.
    fs::recursive_directory_iterator it(vorn::to_fs_path(old_dir), options, ec), end;
    if (ec) throw std::system_error(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::wstring item = vorn::from_fs_path(it->path());
      reached = utility_->util_wide_to_utf8(item);
      const bool item_is_dir = utility_->util_is_directory(item);
      auto item_record = deedbook->new_arp(false);
      // Each item takes over the rename's context, process, source and position, so it is judged
      // as part of that same operation.
      item_record->set_context(record->get_context());
      item_record->set_src_process(record->get_src_process_w());
      item_record->set_source(record->get_source());
      item_record->set_pos(record->get_pos());
      if (at_source) {
        item_record->set_obj_path_dir(item, item_is_dir ? 1 : 0);
        // A rename is judged as two halves: items are removed from the old place and created at
        // the new one.
        item_record->set_sfop(ARP_OP_REMOVE);
      } else {
        std::wstring relative;
        cfg_->cfg_make_relative_path(relative, old_dir, item);
        while (!relative.empty() && relative.front() == L'/') relative.erase(0, 1);
        // With old_dir /site/a, new_dir /site/b and item /site/a/x/1.php, relative is x/1.php and
        // the path judged is /site/b/x/1.php.
        item_record->set_obj_path_dir(utility_->util_join_path(new_dir, relative), item_is_dir ? 1 : 0);
        item_record->set_sfop(ARP_OP_CREATE);
      }
      if (!check_obj(item_record)) {
        report_event(translate("Found one NOT exception item in source directory: ") + reached,
                     vorn::log_level::ERROR);
        return false;
      }
    }
    // A failed increment sets the iterator to the end, so the loop just stops; ec, declared
    // outside it, tells this from a completed walk. By then reached holds the last item visited
    // before the failing step.
    if (ec) {
      std::string text =
          "[mpi,hascedwro]" + ec.message() + translate(" [obj]=") + utility_->util_wide_to_utf8(old_dir);
      if (!reached.empty()) text += translate(" [post-increment path]=") + reached;
      report_event(text, CRITICAL);
    }
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "mpi,hascedwro"), CRITICAL);
  }
  return true;
}

// Directories are answered false before the HDB is needed. For a file a missing HDB throws,
// whereas is_obj_in_hdb returns false.
bool CMonitorPLCImpl::is_obj_restoring_mark(const CARPPtr& record) {
  check_ab_flag(false);
  if (record->get_is_dir()) return false;
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,ir]HDB NOT init! [plc]=") + settings_.plc_name);
  return hdb->found_wrong_mark(false, record->get_obj_path_w(), false);
}

bool CMonitorPLCImpl::is_obj_updating(const CARPPtr& record) {
  check_ab_flag(false);
  if (record->get_is_dir()) return false;
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,iu]HDB NOT init! [plc]=") + settings_.plc_name);
  return hdb->restoring_mark(false, record->get_obj_path_w(), false);
}

std::uint32_t CMonitorPLCImpl::get_action_on_illegal_obj(const CARPPtr& record) {
  // Runs even when its decision is replaced below, because the check also acts; judge_again calls
  // this method and ignores the result.
  const std::uint32_t decision = check_obj_and_act(record, false);
  return is_smart_sync_mode() || settings_.actions_on_illegal_obj == 3 ? 2 : decision;
}

namespace {
// A node exists at the path, file or directory.
bool has_node(CHashDB& hdb, const std::wstring& path) {
  return hdb.has_obj_of_kind(path, false) || hdb.has_obj_of_kind(path, true);
}
}  // namespace

bool CMonitorPLCImpl::is_obj_in_hdb(const CARPPtr& record) {
  if (is_rw_switch_mode() || is_smart_sync_mode()) return false;
  auto hdb = get_hash_db();
  if (!hdb) return false;
  if (record->get_fop() != ARP_FOP_RENAME) return has_node(*hdb, record->get_obj_path_w());
  // For a rename the new path is asked only if the lookup of the old one throws; a plain "not
  // there" for the old path stands.
  try {
    return has_node(*hdb, record->get_obj_path_w());
  } catch (...) {
    return has_node(*hdb, record->get_obj_path_new_w());
  }
}

// Loads the HDB if need be, which is_obj_in_hdb does not. A failed load or lookup also gives
// false, so false does not prove that the object is absent.
bool CMonitorPLCImpl::hdb_has_obj(const std::wstring& path) {
  if (is_b_policy() || is_rw_switch_mode()) return false;
  try {
    ensure_hdb_loaded();
    auto hdb = get_hash_db();
    return hdb && has_node(*hdb, path);
  } catch (...) {
    return false;
  }
}

bool CMonitorPLCImpl::read_unchanged_in_rescan(const CARPPtr& record) {
  // A rescan meets every script of the site. One as it was when host A last
  // read it went to the scanner then; sent again, the scanner would read the
  // whole site at every rescan, each open held by the driver.
  const auto source = record->get_source();
  if (source != ARP_SRC_SCAN_DIR_AO_OBJ && source != ARP_SRC_SCAN_DIR_PATCH_LOST) return false;
  // A record with a new path is a rename, and the name it ends up with may matter to the scanner,
  // so it is not skipped.
  if (record->get_is_dir() || !record->get_obj_path_new_w().empty()) return false;
  const std::string path = record->get_obj_path();
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test and still goes to
  // the scanner.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return unchanged_files_.find(path, CFileFacts::of(st)).has_value();
}

void CMonitorPLCImpl::check_anti_virus(const CARPPtr& record) {
  try {
    if (!scanner_on(settings_.anti_virus)) return;
    // One accepted name is enough: with "php" listed, renaming a.txt to a.php is sent on.
    if (!scanner_accepts(settings_.anti_virus, record->get_obj_path_w()) &&
        !scanner_accepts(settings_.anti_virus, record->get_obj_path_new_w()))
      return;
    if (read_unchanged_in_rescan(record)) return;
    if (auto pipehand = registry_->get_pipehand()) pipehand->update_entry(record);
  } catch (const std::exception& e) {
    report_event(std::string("[mpi,psv,STDE] info=") + e.what(), CRITICAL);
  } catch (...) {
    report_event("[mpi,psv,OTHE]", CRITICAL);
  }
}
