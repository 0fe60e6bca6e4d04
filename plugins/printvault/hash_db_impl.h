#pragma once
// The HDB of one monitor policy: the tree of its monitored directory, the
// hash index beside it, and the locks that keep checks, changes, loads and
// saves apart.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "hdb_files.h"
#include "map_hash_db.h"
#include "node_arena.h"
#include "vorn/cfg.h"
#include "vorn/class_counter.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/hash_db.h"
#include "vorn/language.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/monitor_plc.h"
#include "vorn/taskcrew.h"
#include "vorn/utility.h"
#include "vorn/thread_annotations.h"

class CRestoreLeavesHelper;
struct CHdbLoadState;
struct CHdbWalkState;

// path followed by the text (file-system conversion).
std::wstring append_path_ext(const std::wstring& path, const std::string& ext);

class CHashDBImpl : public CQELClassCounter,
                    public CLanguage,
                    public CHashDB,
                    public std::enable_shared_from_this<CHashDBImpl> {
 public:
  CHashDBImpl(const CGlobalClsPtr& registry, std::uint32_t hash_algorithm, const std::wstring& hdb_path,
              const std::shared_ptr<CMonitorPLC>& policy);
  ~CHashDBImpl() override;

  bool verify_hdb_file(const std::string& path_text, const CBufPtr& hdb_data,
                       const CBufPtr& sig_data) override;
  void diff_with_old_hdb(const std::shared_ptr<CHashDB>& old, CHashObjListPtr& changed,
                         CHashObjListPtr& added, CHashObjListPtr& removed) override;
  void enum_all_leaves(const std::string& tag, bool lock_shared, const CHashNodeCallback& callback) override;
  bool is_loaded() override;
  bool is_empty() override;
  std::wstring& get_hdb_file_path(std::wstring& out, bool candidate) override;
  std::wstring& get_hdb_sign_file_path(std::wstring& out, bool candidate) override;
  const std::wstring& get_root_dir() override { return root_dir_; }
  std::wstring& find_file_by_hash(std::wstring& out, const std::string& hash, bool verify) override;
  std::weak_ptr<CHashNode>& insert_obj(std::weak_ptr<CHashNode>& out, std::shared_ptr<void>& holder,
                                       const CFileObjInfoPtr& record) override;
  void rename_obj(std::shared_ptr<void>& holder, const std::wstring& old_path,
                  const std::wstring& new_path) override;
  void remove_obj(std::shared_ptr<void>& holder, const std::wstring& path) override;
  std::string& get_obj_hash(std::string& out, const std::wstring& path) override;
  std::uint64_t get_obj_size(const std::wstring& path) override;
  bool is_under_symlink(const std::wstring& path) override;
  bool has_obj_of_kind(const std::wstring& path, bool dir) override;
  bool is_recently_verified(const std::wstring& path) override;
  bool restoring_mark(bool set, const std::wstring& path, bool value) override;
  bool found_wrong_mark(bool set, const std::wstring& path, bool value) override;
  bool changing_mark(bool set, const std::wstring& path, int change) override;
  std::uint32_t check_file_obj_correct(const CFileObjInfoPtr& record) override;
  bool read_hdb_file(std::uint8_t* policy_exit, bool verify, const std::string& path_text,
                     const CBufPtr& hdb_data, const CBufPtr& sig_data) override;
  void save_hdb() override;
  void shrink_old_node(steady_point t0, const std::wstring& dir) override;
  CHashObjListPtr& collect_untouched_nodes(CHashObjListPtr& out, steady_point t0,
                                           const std::wstring& dir) override;
  std::uint64_t get_change_counter() override { return change_counter_.load(); }
  std::uint64_t get_rdm() override { return rdm_.load(); }
  std::uint64_t get_rdm_from_hdb_file() override;
  bool is_rdm_same_as_file() override { return get_rdm() == get_rdm_from_hdb_file(); }
  CHashObjListPtr& get_sub_nodes(CHashObjListPtr& out, const std::wstring& dir) override;
  std::wstring& get_full_path(std::wstring& out, const CHashNodePtr& node) override;
  bool get_obj_info(const std::wstring& path, std::uint32_t& attributes, std::uint64_t& create_time,
                    std::uint64_t& modify_time, std::string& security_data) override;
  bool is_dir_obj(const std::wstring& path) override;
  std::wstring& get_obj_symlink_target(std::wstring& out, const std::wstring& path, bool& dir) override;

  // --- node paths (callers hold the tree lock, shared to read, exclusive to change)
  // Fills a node while its parent's child lock is held, so that two restore tasks
  // meeting one path do not touch a node at the same time.
  using NodeFill = std::function<void(CHashNode&)>;
  // The node of a relative path, made with any missing directories above it;
  // throws CBadObjNameError for an illegal name.
  CHashNodePtr get_or_create_node(const std::wstring& relative, const NodeFill& fill = nullptr);
  CHashNodePtr find_node(const std::wstring& relative);
  bool same_digest(const std::string& a, const std::string& b);
  // A relative path split at separators into its elements in UTF-8.
  struct PathSteps {
    std::vector<std::string> names;
  };
  PathSteps path_steps(const std::wstring& relative);
  // The same on a path already split (path_steps), so that the conversion
  // is made before the tree lock is taken.
  CHashNodePtr get_or_create_node(const PathSteps& steps, const std::wstring& relative,
                                  const NodeFill& fill = nullptr);
  CHashNodePtr find_node(const PathSteps& steps);
  // out becomes the first node on the way that carries a link target (true),
  // or the node of the path itself (false; empty when there is none).
  bool find_node_check_link(const std::wstring& relative, CHashNodePtr& out);

  // --- paths, stamps and comparisons
  std::wstring make_relative(const std::wstring& path);
  std::wstring full_path_of(const std::wstring& relative);
  std::wstring node_relative_path(const CHashNodePtr& node);
  void make_root_node();
  // Nodes live in the tree's arena.
  CHashNodePtr new_node(const std::weak_ptr<CHashNode>& parent);
  CNodeArena& arena() { return arena_.arena(); }
  // Guards the children of the nodes it falls to while they are filed: a lock
  // of its own for each node would cost more than the node's other fields.
  std::mutex& child_lock(const CHashNode& node) {
    return child_locks_[(reinterpret_cast<std::uintptr_t>(&node) >> 6) % kChildLocks];
  }
  void touch(CHashNode& node);
  bool touched_before(CHashNode& node, steady_point t);
  void mark_verified(CHashNode& node);
  bool verified_within(CHashNode& node, std::uint32_t seconds);
  void note_tamper();
  // The driver's kept verdicts of read-only opens rest on this HDB: of the
  // file at path, or (null) all, go before the caller goes on. Never throws.
  void drop_kept_verdicts(const std::wstring* path) noexcept;
  struct DropKeptAtEnd {
    CHashDBImpl& db;
    ~DropKeptAtEnd() { db.drop_kept_verdicts(nullptr); }
  };
  bool tamper_within();
  bool same_node(const CHashNodePtr& a, const CHashNodePtr& b);
  bool is_unhashed_file(const CHashNodePtr& node);
  std::uint32_t compare_attributes(const CFileObjInfoPtr& record, CHashNode& node, bool skip_modify_time);
  // Takes the node out of its parent's children (and out of the index when asked).
  void remove_from_parent(const CHashNodePtr& node, bool also_index);

  CHashNodePtr root() { return root_; }
  CMapHashDB& index() { return *index_; }

  // --- the walk on the HDB's own pool
  // Visits every node from start and returns when the walk has ended: the
  // first failure of a walk task, or empty when every task ended well.
  std::string enum_nodes_and_wait(const std::string& tag, bool lock_shared, const CHashNodePtr& start,
                                  const CHashNodeCallback& callback);
  void visit_node(const CHashNodePtr& node, const std::shared_ptr<CHashNodeCallback>& callback,
                  const std::shared_ptr<CHdbWalkState>& walk);

  // --- load and save
  void warn_large_node_count(std::uint64_t count);
  // The file operations of saves; tests put a failing or stopping one in.
  void set_file_seam(std::shared_ptr<CHdbFileSeam> files) { files_ = std::move(files); }

 private:
  // Every element can name a node (an empty path cannot).
  bool legal_names(const PathSteps& steps);
  // The node's attributes, times, security text, link target and size from the record.
  void fill_from_record(CHashNode& node, CFileObjInfo& record);
  // Files a new node made outside the lock under its parent, when the way to
  // it is there and the name free; false leaves the tree as it was.
  bool file_fresh_node(const PathSteps& steps, const CHashNodePtr& fresh, steady_point now);
  // found_wrong, a touch, and the correct hash handed to the record.
  void flag_node(CHashNode& node, const CFileObjInfoPtr& record);
  // The node of an object path (made relative), or empty; under the shared tree lock.
  template <class Fn>
  auto with_node(const std::wstring& path, Fn fn);
  template <class Read, class Write>
  bool node_mark(bool set, const std::wstring& path, Read read, Write write);
  std::string not_found_text(const char* tag, const std::wstring& path);
  bool within(steady_point stamp, std::uint32_t seconds);

  void submit_walk_task(const CHashNodePtr& node, const std::shared_ptr<CHashNodeCallback>& callback,
                        const std::shared_ptr<CHdbWalkState>& walk);
  // false when a restore task ended on an error.
  bool restore_leaves(std::uint8_t* policy_exit, const CBufPtr& hdb_data, const std::wstring& path,
                      const std::shared_ptr<CHdbLoadState>& load);
  void restore_leaf_nodes_thread(CRestoreLeavesHelper& slice);
  void restore_one_node(std::istream& in, const std::wstring& path, std::uint64_t& consumed);
  void save_hdb_file();
  // Appends the bytes of the node's record to out (a walk thread's batch).
  void write_node(std::string& out, const CHashNodePtr& node);
  void commit_saved_file();

  void rename_node(const CHashNodePtr& node, const std::wstring& new_name);
  // Files node under name in place of whatever was filed there, which leaves
  // the index; the caller holds the parent's child lock.
  void file_child(CHashNode& parent, const CHashNodePtr& node, const std::string& name);
  void move_node(const CHashNodePtr& node, const std::wstring& new_relative);
  // The nodes under dir not touched since t0 (the root never), into either list.
  void search_untouched_nodes(steady_point t0, const std::wstring& dir, const CHashObjListPtr& pairs,
                              std::vector<CHashNodePtr>* nodes);
  void log_shrunk_nodes(const std::vector<CHashNodePtr>& nodes);
  // The node still sits in its parent's children (callers hold the tree lock exclusively).
  bool is_filed(const CHashNodePtr& node);
  // Refuses a name that cannot be one path element.
  void check_new_name(const std::string& name, const CHashNodePtr& node);
  void log_line(std::uint32_t level, const std::string& text);

  CGlobalClsPtr registry_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CMapHashDB> index_;
  bool loaded_ = false;
  const std::wstring hdb_path_;
  std::string hdb_path_utf8_;
  std::wstring root_dir_;
  const std::uint32_t hash_algorithm_;
  std::string root_dir_utf8_;
  std::uint32_t hash_alg_info_ = 0;
  std::wstring tmp_path_;
  std::shared_mutex tree_lock_;
  static constexpr std::size_t kChildLocks = 64;
  std::mutex child_locks_[kChildLocks];
  const std::weak_ptr<CHashNode> no_parent_;
  CNodeArenaRef arena_;
  CHashNodePtr root_;
  std::atomic<std::uint64_t> change_counter_{~0ull};
  std::atomic<std::uint64_t> rdm_{~0ull};
  std::mutex write_mutex_;
  std::mutex walk_mutex_;
  CTaskcrewPtr pool_;
  std::uint8_t file_is_windows_ = 0;
  std::uint8_t file_platform_flag2_ = 0;
  std::uint32_t optimize_check_seconds_ = 0;
  std::uint32_t disable_optimize_check_seconds_if_found_tamper_ = 0;
  vorn::SharedMutex tamper_lock_;
  std::shared_ptr<steady_point> last_tamper_time_ VORN_GUARDED_BY(tamper_lock_);
  std::uint64_t restore_timeout_ms_ = 0;
  bool keep_owner_and_group_ = false;
  // The clock service in force when the HDB was made: every stamp of the tree.
  CClockPtr clock_;
  std::shared_ptr<CHdbFileSeam> files_;
};
