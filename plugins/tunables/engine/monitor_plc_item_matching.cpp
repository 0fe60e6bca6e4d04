// The ring-3 monitor switch, matching records against condition or exception
// items and the exclusion list, and filling file-object records from disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/any.hpp>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <boost/property_tree/ptree.hpp>

#include "monitor_plc_impl.h"
#include "vorn/crypto.h"
#include "vorn/log_ids.h"
#include "vorn/partial_dir.h"
#include "vorn/text.h"
#include "vorn/treewatch.h"
#include "vorn/unique_fd.h"
#include "vorn/tunables.h"

using vorn::log_level::NOTICE;

namespace {

// The content mark of an object that is not a regular file: no digest is
// ever this text, so it differs from what the HDB holds.
constexpr const char* kSpecialObjectHash = "not-a-regular-file";

std::uint32_t tree_number(const std::shared_ptr<CRing3DirMonitorCfg>& cfg, const char* key,
                          std::uint32_t def) {
  auto text = cfg->settings_tree().get<std::string>(key, "");
  try {
    return text.empty() ? def : static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
  } catch (...) {
    return def;
  }
}

bool ring3_cfg_is_active(const std::shared_ptr<CRing3DirMonitorCfg>& cfg) {
  return cfg && tree_number(cfg, "active", 0) != 0;
}

// Every item filed under the object's path or a directory above it.
std::vector<boost::any> items_for_path(CKeyedIndex& index, const std::wstring& path) {
  std::vector<boost::any> out;
  std::wstring p = path;
  while (!p.empty()) {
    auto found = index.index_find(p);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    auto slash = p.find_last_of(L'/');
    if (slash == std::wstring::npos || p == L"/") break;
    p.resize(slash == 0 ? 1 : slash);
  }
  return out;
}

std::shared_ptr<CConditionOrExceptionPLC> item_of(const boost::any& value) {
  auto item = boost::any_cast<std::shared_ptr<CConditionOrExceptionPLC>>(&value);
  if (!item) throw std::runtime_error("bad cast");
  return *item;
}

}  // namespace

void CMonitorPLCImpl::switch_ring3_monitor(bool stop_it) {
  // Start and stop may come from different threads: the watcher is made,
  // started and stopped under its lock.
  ring3_monitor_.with([&](std::shared_ptr<CTreewatch>& slot) {
    if (stop_it) {
      if (slot) slot->stop();
      return;
    }
    if (need_exit_now()) return;
    if (tunables()->get_use_kernbridge()) {
      report_event(translate("Ring0 monitor is ON and Ring3 monitor is forced OFF."), NOTICE);
      return;
    }
    if (!ring3_cfg_is_active(settings_.ring3_dir_monitor)) {
      report_event(translate("Ring3 monitor is OFF."), NOTICE);
      return;
    }
    auto watchers = registry_->get_treewatch();
    if (!watchers) throw std::runtime_error("bad treewatch init!");
    auto ring3_monitor = slot = watchers->new_watcher();
    // The watcher glues each entry's name straight to the directory it is given.
    std::wstring watched = settings_.dir;
    if (watched.empty() || watched.back() != L'/') watched += L'/';
    ring3_monitor->set_monitor_dir(watched);
    ring3_monitor->set_notify_flags(tree_number(settings_.ring3_dir_monitor, "notify_flags", 0x17F));
    ring3_monitor->set_cache_size(tree_number(settings_.ring3_dir_monitor, "cache_size", 1024 * 1024));
    ring3_monitor->set_exclusion_check(true);
    std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
    ring3_monitor->set_event_callback(std::make_shared<CTreewatchCallback>([weak](CARPPtr& record) {
      auto engine = weak.lock();
      if (!engine) return;
      if (auto hand = engine->registry_->get_deedhand()) {
        std::uint8_t verdict = 0;
        hand->judge_arp(engine, record, &verdict);
      }
    }));
    ring3_monitor->start();
    report_event(translate("Ring3 monitor is ON."), NOTICE);
  });
}

bool CMonitorPLCImpl::match_plc_items(const std::shared_ptr<CKeyedIndex>& items, const CARPPtr& record) {
  if (!items) return false;
  const bool rw = settings_.dir_update_method == 1;
  bool all_go_on = true;
  for (auto& value : items_for_path(*items, record->get_obj_path_w())) {
    bool go_on = false;
    if (item_of(value)->is_match(record, rw, go_on)) return true;
    all_go_on = all_go_on && go_on;
  }
  if (!all_go_on) return false;
  for (auto& value : items->index_find(L"*")) {
    bool go_on = false;
    if (item_of(value)->is_match(record, rw, go_on)) return true;
  }
  return false;
}

// Files still arriving wait in the policy's own partial-files directory:
// never judged. Known by what the product noted of it, not by its name.
bool CMonitorPLCImpl::is_path_excluded(const CARPPtr& record) {
  const std::wstring& path = record->get_obj_path_w();
  return cfg_->cfg_is_path_excluded(path) || in_partial_dir(path);
}

std::wstring CMonitorPLCImpl::partial_dir_path() const {
  std::wstring dir = settings_.dir;
  while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
  return dir + L"/" + vorn::kPartialDirNameW;
}

bool CMonitorPLCImpl::in_partial_dir(const std::wstring& path) {
  const std::wstring top = partial_dir_path();
  if (path.compare(0, top.size(), top) != 0 || (path.size() > top.size() && path[top.size()] != L'/'))
    return false;
  std::pair<dev_t, ino_t> noted;
  {
    vorn::Lock lock(partial_dir_mutex_);
    noted = partial_dir_id_;
  }
  if (noted == kNoPartialDir) return false;
  struct stat st {};
  return ::lstat(vorn::to_fs_path(top).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == vorn::kPartialDirMode && std::pair(st.st_dev, st.st_ino) == noted;
}

bool CMonitorPLCImpl::prepare_partial_dir() { return take_partial_dir(true); }

// Only a real directory of the product's own user at the top of the policy's
// directory is taken; it is made root-only again if its mode was changed.
bool CMonitorPLCImpl::take_partial_dir(bool make) {
  const std::string top = vorn::to_fs_path(partial_dir_path()).string();
  vorn::Lock lock(partial_dir_mutex_);
  partial_dir_id_ = kNoPartialDir;
  // Every page a restore takes asks again: one look finds it standing as it should.
  struct stat st {};
  if (::lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) == vorn::kPartialDirMode) {
    partial_dir_id_ = {st.st_dev, st.st_ino};
    return true;
  }
  if (make && ::mkdir(top.c_str(), vorn::kPartialDirMode) != 0 && errno != EEXIST) return false;
  vorn::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if ((st.st_mode & 07777) != vorn::kPartialDirMode && ::fchmod(fd.get(), vorn::kPartialDirMode) != 0)
    return false;
  partial_dir_id_ = {st.st_dev, st.st_ino};
  return true;
}

void CMonitorPLCImpl::fill_file_obj_info(const CFileObjInfoPtr& info, const CARPPtr& record, bool defer,
                                         const struct stat* looked) {
  if (!info) throw std::runtime_error("[mpi,ffoik] bad file obj info!");
  if (defer) return;
  const std::wstring& path = info->get_full_path();
  const bool is_dir = info->is_dir();
  // One look at the object serves the link test and the file's facts, unless
  // the caller has looked already.
  // The system calls take the path's UTF-8 bytes as they stand (what
  // to_fs_path would hold), without splitting it into elements first.
  const std::string& path_text = info->get_full_path_utf8();
  struct stat st {};
  bool seen = looked != nullptr;
  if (looked)
    st = *looked;
  else if (!is_dir || link_matters(is_dir))
    seen = ::lstat(path_text.c_str(), &st) == 0;
  fill_file_obj_attributes(is_dir, path, info, seen ? &st : nullptr);
  if (is_dir) return;
  const bool link = info->is_symlink();
  if (is_outside_exception_plc_path(path) && !link) {
    // At most one open: a FIFO, socket or device is never opened for its
    // content, and a rescan that finds a file as it was when last hashed
    // takes the digest it had.
    info->set_size(seen && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
    if (seen && !S_ISREG(st.st_mode)) {
      // On host A it is an object that differs from any file of the HDB;
      // host B keeps no such object.
      if (is_b_policy())
        throw std::runtime_error(translate("Not a regular file, it is left out of the HDB. [File]=") + path_text);
      info->set_file_hash(kSpecialObjectHash);
      info->set_hash_algorithm(local_hash_algorithm);
      return;
    }
    auto use_digest = [&](const std::string& digest, std::uint32_t algorithm) {
      info->set_file_hash(digest);
      info->set_hash_algorithm(algorithm);
      if (record) record->set_correct_hash(digest);
    };
    const bool rescan = record && (record->get_source() == ARP_SRC_SCAN_DIR_AO_OBJ ||
                                   record->get_source() == ARP_SRC_SCAN_DIR_PATCH_LOST);
    if (seen && rescan) {
      if (auto known = unchanged_files_.find(path_text, CFileFacts::of(st));
          known && known->algorithm == local_hash_algorithm) {
        use_digest(known->hash, known->algorithm);
        return;
      }
    }
    // The text only when it is thrown: no strings made for every file hashed.
    auto held = [&] {
      return CSharedViolationError(format_policy_text(
          translate(
              "[Need Retry]The process cannot access the file because it is being used by another process. "
              "[File]=") +
          path_text));
    };
    if (settings_.readable_check && !settings_.readable_check(path)) throw held();
    vorn::UniqueFd fd(::open(path_text.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) throw held();
    if (!crypto_) throw std::runtime_error("bad crypto init!");
    // The facts are those of the very file read, taken before its bytes.
    struct stat opened {};
    const bool have_facts = ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode);
    const std::string digest =
        have_facts ? crypto_->crypto_hash_regular_fd(fd.get(), static_cast<std::uint64_t>(opened.st_size),
                                                     local_hash_algorithm)
                   : crypto_->crypto_hash_fd(fd.get(), local_hash_algorithm);
    if (have_facts)
      unchanged_files_.remember(path_text, CFileFacts::of(opened),
                                CFileDigest{digest, local_hash_algorithm});
    use_digest(digest, local_hash_algorithm);
    return;
  }
  log_policy_line(translate(link ? "Hash calculation is ignored because target is symlink object. [File]="
                                 : "Hash calculation is ignored. [File]=") +
                      path_text,
                  vorn::log_id::POLICY_HASH, utility_->util_priority_to_level(settings_.ignore_calculate_file_hash_log_priority));
}

bool CMonitorPLCImpl::link_matters(bool is_dir) {
  return !is_dir || is_a_policy() || settings_.keep_symbol_link;
}

void CMonitorPLCImpl::fill_file_obj_attributes(bool is_dir, const std::wstring& path,
                                               const CFileObjInfoPtr& info, const struct stat* seen) {
  if (link_matters(is_dir)) {
    try {
      const bool link = seen ? S_ISLNK(seen->st_mode) : utility_->util_is_symlink(path);
      if (link) info->set_symlink_target(utility_->util_read_symlink(path));
    } catch (...) {
      throw CSharedViolationError(vorn::failure_text(*utility_, "mpi,ffoik"));
    }
  }
  if (settings_.ext_monitor_flags & 1) {
    std::uint32_t attributes = utility_->util_object_attributes(path);
    if (is_dir && is_b_policy() && !settings_.keep_symbol_link && attributes != 0xFFFFFFFFu) attributes &= ~0x400u;
    info->set_attributes(attributes);
  }
  if (settings_.ext_monitor_flags & 2) info->set_create_time(utility_->util_get_create_time(path));
  if (settings_.ext_monitor_flags & 4) info->set_modify_time(utility_->util_get_modify_time(path));
  if (settings_.ext_monitor_flags & 8)
    info->set_security_data(utility_->util_get_security_data(path, settings_.keep_linux_unix_file_obj_owner_and_group));
}
