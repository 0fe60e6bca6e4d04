// Construction of an HDB object, its read-only queries, marks and time
// stamps, and the check of an object against its node.
#include "hash_db_impl.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "hdb_format.h"
#include "path_helpers.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/tunables.h"
#include "vorn/web_epoch.h"

namespace {
// The two unknown values mark a field that was not read or not stored. compare_attributes passes
// over a field when either side holds one, so an unknown never counts as a difference.
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;
constexpr std::uint64_t kUnknown64 = ~0ull;
// get_rdm_from_hdb_file reads 8 big-endian bytes from here, that is bytes 40 to 47 of the header.
constexpr std::size_t kRdmOffset = 40;
// About 10,000 nodes.
constexpr std::size_t kTrimAfterArenaBytes = std::size_t{4} << 20;
}  // namespace

// The extension is joined as given, with no dot added: "/a/m.hdb" and ".tmp" give "/a/m.hdb.tmp".
std::wstring append_path_ext(const std::wstring& path, const std::string& ext) {
  return path + vorn::from_utf8(ext);
}

// The services come first because the later steps call them, and the root node comes last because
// it needs the clock, the root directory and the owner setting. The policy is read here and not
// stored; the checks below work from the values copied out of it.
CHashDBImpl::CHashDBImpl(const CGlobalClsPtr& registry, std::uint32_t hash_algorithm,
                         const std::wstring& hdb_path, const std::shared_ptr<CMonitorPLC>& policy)
    : CQELClassCounter(registry, "HDBI"),
      CLanguage(registry),
      registry_(registry),
      hdb_path_(hdb_path),
      hash_algorithm_(hash_algorithm) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  crypto_ = vorn::required(registry->get_crypto(), "bad crypto init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  auto tunables = vorn::required(registry->get_tunables(), "bad tunables init!");
  vorn::required(policy, "[hdbi] bad monitor policy!");
  auto taskcrew = vorn::required(registry->get_taskcrew(), "bad taskcrew init!");

  restore_timeout_ms_ = policy->get_single_thread_restore_nodes_work_timeout_val_ms();
  optimize_check_seconds_ = policy->get_optimize_check_seconds();
  disable_optimize_check_seconds_if_found_tamper_ =
      policy->get_disable_optimize_check_seconds_if_found_tamper();
  keep_owner_and_group_ = policy->get_keep_linux_unix_file_obj_owner_and_group();
  root_dir_ = policy->get_dir();

  index_ = std::make_shared<CMapHashDB>(tunables->get_restore_use_local_same_hash_file());
  hdb_path_utf8_ = utility_->util_wide_to_utf8(hdb_path_);
  root_dir_utf8_ = utility_->util_wide_to_utf8(root_dir_);
  hash_alg_info_ = crypto_->crypto_hash_alg_info(hash_algorithm_);
  tmp_path_ = append_path_ext(hdb_path_, ".tmp");
  // Must be set before make_root_node, since new_node stamps each node with this clock's time.
  clock_ = utility_->util_clock();
  files_ = make_hdb_files(utility_, crypto_, cfg_);

  CPoolCfgPtr pool_cfg;
  // The pool settings are changed on a clone, so the shared default stays as it is for other
  // pools.
  cfg_->cfg_get_default_pool_cfg()->pool_cfg_clone(pool_cfg);
  pool_cfg->pool_cfg_set_name(vorn::to_fs_path(hdb_path_).filename().string());
  pool_cfg->pool_cfg_set_thread_timeout_ms(10000);
  pool_cfg->pool_cfg_set_max_queue(~0ull);
  pool_ = taskcrew->create_pool(pool_cfg);

  make_root_node();
}

// The pool is stopped before the tree and the index go, as its tasks may work on them. An
// exception must not leave a destructor, so a failing stop is swallowed and the memory is still
// released.
CHashDBImpl::~CHashDBImpl() {
  try {
    if (pool_) pool_->stop();
  } catch (...) {
  }
  // The blocks a large tree took from the heap (the index's entries, child
  // sets) lie spread over it once freed; the heap keeps those pages until trimmed.
  const bool large = arena_.arena().mapped_bytes() >= kTrimAfterArenaBytes;
  root_.reset();
  index_.reset();
  // Trimming has to follow the two resets, which free the blocks. The size was taken before them,
  // while the tree still stood; below 4 MiB (4,194,304 bytes) of arena the trim is skipped.
  if (large) ::malloc_trim(0);
}

// The parent is held weakly, so a node does not keep its parent alive.
CHashNodePtr CHashDBImpl::new_node(const std::weak_ptr<CHashNode>& parent) {
  return arena_.make<CHashNode>(parent, clock_->steady_now());
}

// The root is the node without a parent, which is how node_relative_path knows where to stop. Its
// attributes, times and security data are those the directory has on disk at construction.
void CHashDBImpl::make_root_node() {
  auto node = new_node(no_parent_);
  node->is_dir = true;
  node->attributes = utility_->util_get_attributes(root_dir_);
  node->create_time = utility_->util_get_create_time(root_dir_);
  node->modify_time = utility_->util_get_modify_time(root_dir_);
  node->security_data = utility_->util_get_security_data(root_dir_, keep_owner_and_group_);
  root_ = node;
}

// --- paths

std::wstring CHashDBImpl::make_relative(const std::wstring& path) {
  std::wstring out;
  cfg_->cfg_make_relative_path(out, root_dir_, path);
  return out;
}

std::wstring CHashDBImpl::full_path_of(const std::wstring& relative) {
  return utility_->util_join_path(root_dir_, relative);
}

// Climbs from the node to the root, putting each name in front: "page1.html" under "dir0" becomes
// "dir0/page1.html". The loop breaks before it takes the name of a node without a parent, so the
// root itself gives an empty path. Takes no lock: the caller must hold tree_lock_, or names may
// change during the climb.
std::wstring CHashDBImpl::node_relative_path(const CHashNodePtr& node) {
  std::wstring path;
  for (CHashNodePtr n = node; n;) {
    CHashNodePtr parent = n->parent.lock();
    if (!parent) break;
    std::wstring name = utility_->util_utf8_to_wide(n->name.str());
    path = path.empty() ? name : name + L"/" + path;
    n = parent;
  }
  return path;
}

// Like node_relative_path it leaves the locking to the caller; find_file_by_hash calls it under
// the shared tree lock.
std::wstring& CHashDBImpl::get_full_path(std::wstring& out, const CHashNodePtr& node) {
  out = full_path_of(node_relative_path(node));
  return out;
}

std::wstring& CHashDBImpl::get_hdb_file_path(std::wstring& out, bool candidate) {
  out = hdb_path_;
  if (candidate) vorn::tunables::append_candidate_ext(out);
  return out;
}

std::wstring& CHashDBImpl::get_hdb_sign_file_path(std::wstring& out, bool candidate) {
  std::wstring hdb;
  // Derived from the HDB path chosen by the same flag, so a candidate HDB and the current one each
  // get a signature path of their own.
  out = crypto_->crypto_sig_file_path(get_hdb_file_path(hdb, candidate));
  return out;
}

// --- time stamps

bool CHashDBImpl::within(steady_point stamp, std::uint32_t seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now() - stamp).count();
  // The division drops the fraction, so the limit is generous by up to a second: with seconds = 5,
  // an age of 5.9 s counts as 5 and is within, while 6.0 s is not. A stamp later than now gives a
  // negative age and is within too.
  return ns / 1000000000 <= static_cast<std::int64_t>(seconds);
}

// The stamp is kept as a bare tick count in an atomic, so it can be set by callers that hold only
// the shared tree lock.
void CHashDBImpl::touch(CHashNode& node) {
  node.touch_time = clock_->steady_now().time_since_epoch().count();
}

bool CHashDBImpl::touched_before(CHashNode& node, steady_point t) {
  // Strictly earlier: a node touched exactly at t does not count as touched before it.
  return node.touch_time.load() < t.time_since_epoch().count();
}

void CHashDBImpl::mark_verified(CHashNode& node) {
  if (node.is_dir) return;
  // While a handle is open for writing the content can change right after the check, so the
  // changing mark stays until a check passes with no writers left.
  if (node.writers.load() == 0) node.changing = false;
  node.verified_time = clock_->steady_now().time_since_epoch().count();
}

bool CHashDBImpl::verified_within(CHashNode& node, std::uint32_t seconds) {
  if (node.is_dir) return false;
  // The never-verified value has to be ruled out first; as a tick count it would be taken for a
  // real time.
  const auto stamp = node.verified_time.load();
  return stamp != CHashNode::kNeverVerified && within(steady_point(steady_point::duration(stamp)), seconds);
}

void CHashDBImpl::note_tamper() {
  auto now = clock_->steady_now();
  vorn::WriteLock lock(tamper_lock_);
  // The pointer stays null until the first tamper, which tamper_within reads as "none so far".
  if (!last_tamper_time_)
    last_tamper_time_ = std::make_shared<steady_point>(now);
  else
    *last_tamper_time_ = now;
}

// One tampered file affects the whole tree: for this many seconds is_recently_verified answers
// false for every path. Callers may hold tree_lock_ when tamper_lock_ is taken, so the two must
// not be taken in the opposite order.
bool CHashDBImpl::tamper_within() {
  vorn::ReadLock lock(tamper_lock_);
  return last_tamper_time_ && within(*last_tamper_time_, disable_optimize_check_seconds_if_found_tamper_);
}

// --- read-only queries

template <class Fn>
auto CHashDBImpl::with_node(const std::wstring& path, Fn fn) {
  // The path is worked out before locking, which keeps the time under the lock short. fn then runs
  // under the shared lock with a null node for an unknown path; it must not lock tree_lock_ again,
  // since std::shared_mutex is not recursive.
  std::wstring rel = make_relative(path);
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  return fn(find_node(rel), rel);
}

bool CHashDBImpl::is_loaded() {
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  return loaded_;
}

bool CHashDBImpl::is_empty() {
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  // The root itself does not count. Its child set may not exist at all, so the pointer is tested
  // first.
  return !root_->children || root_->children->empty();
}

// An unknown path and a node without a hash both give an empty string; unlike get_obj_size, this
// does not throw.
std::string& CHashDBImpl::get_obj_hash(std::string& out, const std::wstring& path) {
  out.clear();
  with_node(path, [&](const CHashNodePtr& node, const std::wstring&) {
    if (node && node->file_hash) out = node->file_hash.text();
    return 0;
  });
  return out;
}

// Takes no tree lock, so the queries can build this text inside with_node, where the lock is
// already held.
std::string CHashDBImpl::not_found_text(const char* tag, const std::wstring& path) {
  return translate(std::string(tag) + "Object NOT found! [obj]=") + utility_->util_wide_to_utf8(path) +
         translate(" [relative path]=") + utility_->util_wide_to_utf8(make_relative(path)) +
         translate(" [root path]=") + root_dir_utf8_;
}

std::uint64_t CHashDBImpl::get_obj_size(const std::wstring& path) {
  return with_node(path, [&](const CHashNodePtr& node, const std::wstring&) {
    if (!node) throw std::runtime_error(not_found_text("[hdbi,gfos]", path));
    return node->size;
  });
}

bool CHashDBImpl::is_under_symlink(const std::wstring& path) {
  std::wstring rel = make_relative(path);
  auto cut = rel.find_last_of(L'/');
  // Only the directories above the object are examined, not the object itself: "a/b/c.html" leads
  // to a search for "a/b". With no slash, or only a leading one, there is no directory below the
  // root to be a link.
  if (cut == std::wstring::npos || cut == 0) return false;
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  CHashNodePtr out;
  return find_node_check_link(rel.substr(0, cut), out);
}

// An unknown path gives false for either kind, so false for a directory does not mean that a file
// is there.
bool CHashDBImpl::has_obj_of_kind(const std::wstring& path, bool dir) {
  return with_node(
      path, [&](const CHashNodePtr& node, const std::wstring&) { return node && node->is_dir == dir; });
}

bool CHashDBImpl::is_dir_obj(const std::wstring& path) {
  return with_node(path, [&](const CHashNodePtr& node, const std::wstring&) { return node && node->is_dir; });
}

bool CHashDBImpl::is_recently_verified(const std::wstring& path) {
  // A setting of zero turns the shortcut off, and every file gets the full check.
  if (optimize_check_seconds_ == 0) return false;
  return with_node(path, [&](const CHashNodePtr& node, const std::wstring&) {
    if (tamper_within() || !node) return false;
    if (!verified_within(*node, optimize_check_seconds_)) return false;
    // Passed over, but seen: the walk's search for untouched nodes must not take it for lost.
    touch(*node);
    return true;
  });
}

// set false reads the mark under the shared lock; set true writes it under
// the exclusive one and answers false.
template <class Read, class Write>
bool CHashDBImpl::node_mark(bool set, const std::wstring& path, Read read, Write write) {
  std::wstring rel = make_relative(path);
  if (!set) {
    std::shared_lock<std::shared_mutex> lock(tree_lock_);
    auto node = find_node(rel);
    return node && read(*node);
  }
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  // Marking a path that has no node does nothing, and the caller is not told.
  if (auto node = find_node(rel)) write(*node);
  return false;
}

// Works as far as it can: without a bridge or driver link, or when a call throws, it returns
// quietly, so the caller goes on to set its mark.
void CHashDBImpl::drop_kept_verdicts(const std::wstring* path) noexcept {
  try {
    auto bridge = registry_ ? registry_->get_kernbridge() : nullptr;
    if (auto link = bridge ? bridge->get_driver_link() : nullptr) link->drop_kept_verdicts(path);
  } catch (...) {
  }
}

bool CHashDBImpl::restoring_mark(bool set, const std::wstring& path, bool value) {
  // A file found wrong or being put back is dropped before it is marked. One
  // that is gone has no verdict to drop: whatever comes at its place is made
  // through a write-intent open, which drops any verdict of it by itself.
  if (set && value) {
    struct stat st {};
    // lstat looks at the link itself, so a link with a missing target still counts as present.
    // Errors other than ENOENT, such as a denied directory, leave it open whether the file exists,
    // and the verdict is then dropped as well.
    if (::lstat(vorn::to_fs_path(path).c_str(), &st) == 0 || errno != ENOENT) drop_kept_verdicts(&path);
    vorn::web_epoch_bump_of(*cfg_);
  }
  return node_mark(
      set, path, [](CHashNode& node) { return node.restoring.load(); },
      [&](CHashNode& node) {
        node.restoring = value;
        touch(node);
        // Remembered for the end of the restore. If it is 7 here and still 7 then, changing_mark
        // reported nothing in between and the writer count is cleared; at 8 a writer may hold the
        // new file, so the count and the changing mark stay.
        if (value) node.restore_generation = node.change_generation.load();
        if (!value) {
          node.found_wrong = false;
          // No write-intent open since the restore began: every handle opened
          // for writing is to the file it put aside, whose closes may be told
          // under its new place or not at all.
          if (node.restore_generation.load() == node.change_generation.load()) {
            node.writers = 0;
            node.changing = false;
          }
          touch(node);
          // check_file_obj_correct accepts the previous hash as correct, so it must go once the
          // restore is over, or the old content would keep passing.
          node.rare.reset_previous_hash();
        }
      });
}

bool CHashDBImpl::found_wrong_mark(bool set, const std::wstring& path, bool value) {
  if (set && value) {
    drop_kept_verdicts(&path);
    vorn::web_epoch_bump_of(*cfg_);
  }
  return node_mark(
      set, path, [](CHashNode& node) { return node.found_wrong.load(); },
      [&](CHashNode& node) {
        node.found_wrong = value;
        touch(node);
      });
}

// The sign of change picks the action: above zero counts one more writer and marks the file as
// changing, zero only marks it, and below zero sets the writers to 0. The last leaves the changing
// mark on, so that the next mark_verified, after a passed check, takes it off.
bool CHashDBImpl::changing_mark(bool set, const std::wstring& path, int change) {
  if (set && change >= 0) vorn::web_epoch_bump_of(*cfg_);
  return node_mark(
      set, path, [](CHashNode& node) { return node.changing.load(); },
      [&](CHashNode& node) {
        if (node.is_dir) return;
        if (change < 0) {
          node.writers = 0;
          return;
        }
        if (change > 0) ++node.writers;
        // restoring_mark compares this number to learn whether anything was reported while a
        // restore ran.
        ++node.change_generation;
        node.changing = true;
      });
}

// The output arguments are written only when the node exists; on false they keep what the caller
// had in them.
bool CHashDBImpl::get_obj_info(const std::wstring& path, std::uint32_t& attributes,
                               std::uint64_t& create_time, std::uint64_t& modify_time,
                               std::string& security_data) {
  return with_node(path, [&](const CHashNodePtr& node, const std::wstring&) {
    if (!node) return false;
    attributes = node->attributes;
    create_time = node->create_time;
    modify_time = node->modify_time;
    security_data = node->security_data;
    return true;
  });
}

std::wstring& CHashDBImpl::get_obj_symlink_target(std::wstring& out, const std::wstring& path, bool& dir) {
  out.clear();
  with_node(path, [&](const CHashNodePtr& node, const std::wstring&) {
    if (!node) throw std::runtime_error(not_found_text("[hdbi,tgssp]", path));
    // For an object that is not a link, out is returned empty and dir is left untouched.
    if (!node->rare.symlink_target().empty()) {
      dir = node->is_dir;
      out = utility_->util_utf8_to_wide(node->rare.symlink_target());
    }
    return 0;
  });
  return out;
}

std::uint64_t CHashDBImpl::get_rdm_from_hdb_file() {
  // A missing HDB file is answered quietly with the unknown value, whereas one too short for a
  // header is logged as corrupted.
  if (!utility_->util_path_exists(hdb_path_, 1)) return kUnknown64;
  CBufPtr head = utility_->util_read_file_buffer(hdb_path_, vorn::hdb::HDB_HEADER_SIZE);
  if (!head || head->cbuf_size() < vorn::hdb::HDB_HEADER_SIZE) {
    log_->log_critical(vorn::log_id::PRINTVAULT,
                       "[HDBI,ghdrvfdf]HDB file corrupted-1.File=" + hdb_path_utf8_);
    return kUnknown64;
  }
  return vorn::hdb::read_be(head->cbuf_data() + kRdmOffset, 8);
}

// --- the object check

void CHashDBImpl::flag_node(CHashNode& node, const CFileObjInfoPtr& record) {
  // A served file found wrong is refused from now: kept "serve"s end first.
  if (!node.found_wrong.load()) vorn::web_epoch_bump_of(*cfg_);
  // Set under the shared tree lock by the object check, which the atomic mark allows. Only the
  // change from right to wrong bumps the epoch above; finding the same node wrong again does not.
  node.found_wrong = true;
  touch(node);
  // Gives the caller the hash the file ought to have. Directories and nodes without a hash have
  // none to give.
  if (record && !node.is_dir && node.file_hash) record->set_correct_hash(node.file_hash.text());
}

// Compares link state first, then attributes, times and security, and returns the first
// difference. Link differences also flag the node as found wrong; the later ones only return their
// reason.
std::uint32_t CHashDBImpl::compare_attributes(const CFileObjInfoPtr& record, CHashNode& node,
                                              bool skip_modify_time) {
  // During a restore the object on disk is in between two states, so differences are not reported.
  if (node.restoring) return FONCR_NO_PROBLEM;
  const std::string& theirs = record->get_symlink_target_utf8();
  const bool mine = !node.rare.symlink_target().empty();
  if (!mine && !theirs.empty()) {
    flag_node(node, record);
    return node.is_dir ? FONCR_ILLEGAL_EXIST_DIR_SYMLINK : FONCR_ILLEGAL_EXIST_FILE_SYMLINK;
  }
  if (mine && theirs.empty()) {
    flag_node(node, record);
    return node.is_dir ? FONCR_ILLEGAL_NOT_EXIST_DIR_SYMLINK : FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK;
  }
  if (mine && !cfg_->cfg_is_same_path(utility_->util_utf8_to_wide(node.rare.symlink_target()),
                                      record->get_symlink_target())) {
    flag_node(node, record);
    return node.is_dir ? FONCR_TAMPER_DIR_SYMLINK : FONCR_TAMPER_FILE_SYMLINK;
  }
  // For example, a stored time of 100 against 200 differs, but 100 against the unknown value does
  // not.
  auto differ = [](auto a, auto b, auto unknown) { return a != unknown && b != unknown && a != b; };
  if (differ(node.attributes, record->get_attributes(), kUnknown32)) return FONCR_TAMPER_ATTRIBUTE;
  if (differ(node.create_time, record->get_create_time(), kUnknown64)) return FONCR_TAMPER_CREATE_TIME;
  // Directories are compared without it, because their modify time moves whenever an entry is
  // added or removed.
  if (!skip_modify_time && differ(node.modify_time, record->get_modify_time(), kUnknown64))
    return FONCR_TAMPER_MODIFY_TIME;
  const std::string& security = record->get_security_data();
  if (!node.security_data.empty() && !security.empty() &&
      !utility_->util_same_security(node.security_data, security))
    return FONCR_TAMPER_SECURITY;
  return FONCR_NO_PROBLEM;
}

// Digests are hex text in either case; the same bytes need no case folding.
bool CHashDBImpl::same_digest(const std::string& a, const std::string& b) {
  return a == b || utility_->util_iequals(a, b);
}

// Decides in steps: an object missing on one side, then a differing kind, then content, then
// attributes. The shared lock is held throughout, so the node cannot be taken out of the tree by a
// holder of the exclusive lock meanwhile.
std::uint32_t CHashDBImpl::check_file_obj_correct(const CFileObjInfoPtr& record) {
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  const std::wstring& rel = record->get_relative_path();
  const bool exists = !record->is_not_exist();
  const bool dir = record->is_dir();
  auto node = find_node(rel);
  if (!node) {
    if (!exists) return FONCR_NO_PROBLEM;
    return dir ? FONCR_ILLEGAL_ADD_DIR : FONCR_ILLEGAL_ADD_FILE;
  }
  if (!exists) {
    flag_node(*node, record);
    return node->is_dir ? FONCR_DIR_LOST : FONCR_FILE_LOST;
  }
  // Tells the walk's search for untouched nodes that this object was seen, whatever the comparison
  // below finds.
  touch(*node);
  if (node->is_dir && dir) return compare_attributes(record, *node, true);
  // Where the kinds differ, the object on disk is reported as an illegal addition of its own kind.
  if (node->is_dir) return FONCR_ILLEGAL_ADD_FILE;
  if (dir) return FONCR_ILLEGAL_ADD_DIR;

  const std::string& hash = record->get_file_hash();
  // Without a digest the content was not compared, so the file is not marked verified even if its
  // attributes match.
  if (hash.empty()) return compare_attributes(record, *node, false);
  if (const CNodeHash* previous = node->rare.previous_hash(); previous && same_digest(hash, previous->text()))
    return FONCR_NO_PROBLEM;
  // A missing hash and an empty one are different cases: the first is an error in the tree and
  // throws, the second leaves only the attributes to compare.
  if (!node->file_hash)
    throw std::runtime_error("[hdbi,cfoc]Bad logic-1! Path=" + record->get_full_path_utf8());
  if (node->file_hash.empty()) return compare_attributes(record, *node, false);
  if (same_digest(hash, node->file_hash.text())) {
    std::uint32_t reason = compare_attributes(record, *node, false);
    // Only matching content together with matching attributes earns the stamp, since
    // is_recently_verified lets the file skip later checks on the strength of it.
    if (reason == FONCR_NO_PROBLEM) mark_verified(*node);
    return reason;
  }
  // Suspends the recently-verified shortcut for the whole tree, so other files are checked in full
  // for a while.
  note_tamper();
  flag_node(*node, record);
  return FONCR_ILLEGAL_TAMPERED;
}

// --- search by hash

std::wstring& CHashDBImpl::find_file_by_hash(std::wstring& out, const std::string& hash, bool verify) {
  out.clear();
  auto candidates = index_->lookup(hash);
  for (auto& node : *candidates) {
    std::wstring full;
    {
      std::shared_lock<std::shared_mutex> lock(tree_lock_);
      // A file being put back, or one whose previous hash is still accepted, may not hold the
      // content its node stands for, so it cannot serve as a source.
      if (node->restoring || node->rare.previous_hash()) continue;
      // Names change only under the exclusive lock; the path is taken while it is held off.
      get_full_path(full, node);
    }
    // Without verify the first usable candidate is returned on the tree's word alone, and the disk
    // is not looked at.
    if (!verify) {
      out = full;
      break;
    }
    if (!utility_->util_path_exists(full, 1)) continue;
    std::string found;
    try {
      // The lock is released by now, so hashing a large file does not hold up changes to the tree.
      // The file may differ from its node, which is why its actual content is hashed and compared.
      found = crypto_->crypto_hash_file(full, hash_algorithm_);
    } catch (const std::exception&) {
      continue;  // gone, unreadable, or no longer a regular file: not a copy
    }
    if (utility_->util_iequals(found, hash)) {
      out = full;
      break;
    }
  }
  // Still empty when no candidate passed.
  return out;
}
