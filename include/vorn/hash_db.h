#pragma once
// The signed hash tree (HDB) of one monitor policy: one node per file and
// directory under the policy's monitored directory, and the operations that
// check, search, change, load and save it.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/api.h"
#include "vorn/file_obj_info.h"
#include "vorn/named_children.h"
#include "vorn/node_hash.h"
#include "vorn/utility.h"

// A text that most nodes hold alike (the mode and owners of their files):
// a short one is kept once for the process, which keeps it to the end; a
// long one, or any once many are kept, is the node's own.
class CSharedText {
 public:
  CSharedText() = default;
  CSharedText(const CSharedText& other) { *this = static_cast<const std::string&>(other); }
  CSharedText& operator=(const CSharedText& other) {
    if (this != &other) *this = static_cast<const std::string&>(other);
    return *this;
  }
  CSharedText& operator=(const std::string& text) {
    const std::string* kept = text.empty() ? nullptr : shared(text);
    std::uintptr_t bits = kept ? reinterpret_cast<std::uintptr_t>(kept)
                               : text.empty() ? 0 : reinterpret_cast<std::uintptr_t>(new std::string(text)) | 1;
    drop();
    bits_ = bits;
    return *this;
  }
  ~CSharedText() { drop(); }
  CSharedText& assign(std::size_t count, char c) { return *this = std::string(count, c); }
  operator const std::string&() const {
    static const std::string none;
    return bits_ ? *reinterpret_cast<const std::string*>(bits_ & ~std::uintptr_t{1}) : none;
  }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<const std::string&>(*this).size(); }
  bool operator==(const CSharedText& other) const {
    return bits_ == other.bits_ || static_cast<const std::string&>(*this) == static_cast<const std::string&>(other);
  }
  bool operator==(const std::string& text) const { return static_cast<const std::string&>(*this) == text; }

 private:
  static constexpr std::size_t kLongest = 64, kMostKept = 4096;
  // The kept copy of text, or null when it is not to be kept.
  static const std::string* shared(const std::string& text) {
    if (text.size() > kLongest) return nullptr;
    // Nodes are mostly filled in runs of one text: most take the last one again.
    thread_local const std::string* last = nullptr;
    if (last && *last == text) return last;
    static std::mutex mutex;
    static std::set<std::string, std::less<>> kept;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = kept.find(text);
    if (it == kept.end()) {
      if (kept.size() >= kMostKept) return nullptr;
      it = kept.insert(text).first;
    }
    return last = &*it;
  }
  void drop() noexcept {
    if (bits_ & 1) delete reinterpret_cast<std::string*>(bits_ & ~std::uintptr_t{1});
    bits_ = 0;
  }
  // A kept text, or (low bit set) the node's own.
  std::uintptr_t bits_ = 0;
};

// A node's name: up to 15 bytes within the object's 16, a longer one on the
// heap (a std::string takes 32 for the same 15).
class VORN_API CNodeName {
 public:
  CNodeName() noexcept { bytes_[kTag] = 0; }
  CNodeName(const CNodeName&) = delete;
  CNodeName& operator=(const CNodeName&) = delete;
  ~CNodeName() { drop(); }

  CNodeName& operator=(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("node name too long");
    char* kept = nullptr;
    if (text.size() > kTag) {
      kept = new char[text.size()];
      std::memcpy(kept, text.data(), text.size());
    }
    drop();
    if (kept) {
      const auto length = static_cast<std::uint32_t>(text.size());
      std::memcpy(bytes_, &kept, sizeof kept);
      std::memcpy(bytes_ + sizeof kept, &length, sizeof length);
      bytes_[kTag] = static_cast<char>(kOnHeap);
    } else {
      std::memcpy(bytes_, text.data(), text.size());
      bytes_[kTag] = static_cast<char>(text.size());
    }
    return *this;
  }
  CNodeName& operator=(const std::string& text) { return *this = std::string_view(text); }
  CNodeName& operator=(const char* text) { return *this = std::string_view(text); }
  CNodeName& assign(std::size_t count, char c) { return *this = std::string(count, c); }

  operator std::string_view() const noexcept {
    if (!on_heap()) return {bytes_, static_cast<std::size_t>(bytes_[kTag])};
    const char* kept;
    std::uint32_t length;
    std::memcpy(&kept, bytes_, sizeof kept);
    std::memcpy(&length, bytes_ + sizeof kept, sizeof length);
    return {kept, length};
  }
  std::string str() const { return std::string(std::string_view(*this)); }
  std::size_t size() const noexcept { return std::string_view(*this).size(); }
  bool empty() const noexcept { return size() == 0; }
  friend bool operator==(const CNodeName& a, std::string_view b) noexcept { return std::string_view(a) == b; }
  friend bool operator==(const CNodeName& a, const CNodeName& b) noexcept {
    return std::string_view(a) == std::string_view(b);
  }

 private:
  static constexpr std::size_t kTag = 15;
  static constexpr unsigned char kOnHeap = 0xFF;
  bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
  void drop() noexcept {
    if (on_heap()) {
      char* kept;
      std::memcpy(&kept, bytes_, sizeof kept);
      delete[] kept;
    }
    bytes_[kTag] = 0;
  }
  // Inline: the text, its length in the last byte; else the pointer, the
  // 32-bit length after it, and kOnHeap in the last byte.
  char bytes_[16];
};

// What most nodes never hold (the content an older tree had, a link target,
// the engine's parked object) shares one pointer's room in the node: a block
// made with the first of them and dropped with the last. Like the node's other
// fields it is changed under the tree's exclusive lock, or while the node is
// not yet in the tree, and read under the shared lock.
class VORN_API CNodeRare {
 public:
  CNodeRare() = default;
  CNodeRare(const CNodeRare&) = delete;
  CNodeRare& operator=(const CNodeRare&) = delete;

  // The content an older tree had, which the check accepts as well; null for none.
  const CNodeHash* previous_hash() const noexcept {
    return block_ && block_->previous_hash ? &block_->previous_hash : nullptr;
  }
  // A hash that is none clears it.
  void set_previous_hash(const CNodeHash& hash) {
    if (hash)
      block().previous_hash = hash;
    else
      reset_previous_hash();
  }
  void reset_previous_hash() noexcept {
    if (!block_) return;
    block_->previous_hash.reset();
    drop_if_empty();
  }

  // The target of a symbolic link in UTF-8; empty for none.
  const std::string& symlink_target() const noexcept { return block_ ? block_->symlink_target : no_text(); }
  void set_symlink_target(std::string target) {
    if (!target.empty()) {
      block().symlink_target = std::move(target);
    } else if (block_) {
      std::string().swap(block_->symlink_target);
      drop_if_empty();
    }
  }

  // Parked by the engine; the tree only keeps and hands it back.
  const std::shared_ptr<void>& attachment() const noexcept { return block_ ? block_->attachment : no_object(); }
  void set_attachment(std::shared_ptr<void> object) {
    if (object) {
      block().attachment = std::move(object);
    } else if (block_) {
      block_->attachment.reset();
      drop_if_empty();
    }
  }

 private:
  struct Block {
    CNodeHash previous_hash;
    std::string symlink_target;
    std::shared_ptr<void> attachment;
  };
  Block& block() {
    if (!block_) block_ = std::make_unique<Block>();
    return *block_;
  }
  void drop_if_empty() noexcept {
    if (!block_->previous_hash && block_->symlink_target.empty() && !block_->attachment) block_.reset();
  }
  static const std::string& no_text() noexcept {
    static const std::string none;
    return none;
  }
  static const std::shared_ptr<void>& no_object() noexcept {
    static const std::shared_ptr<void> none;
    return none;
  }
  std::unique_ptr<Block> block_;
};

// One object of the tree. Times and attributes of all ones mean "unknown".
class VORN_API CHashNode {
 public:
  // Each child is filed under its own name, which it keeps while it is filed.
  using ChildMap = vorn::NamedChildren<CHashNode>;
  using steady_point = CClock::steady_point;

  CHashNode(std::weak_ptr<CHashNode> parent_node, steady_point now)
      : parent(std::move(parent_node)), touch_time(now.time_since_epoch().count()) {}
  CHashNode(const CHashNode&) = delete;
  CHashNode& operator=(const CHashNode&) = delete;

  // The last path element in UTF-8; empty for the root.
  CNodeName name;
  // The content's hash; none for a directory.
  CNodeHash file_hash;
  bool is_dir = false;
  // Being restored: the check reports no problem and it is no restore source.
  std::atomic<bool> restoring{false};
  // The last check found the object lost, tampered or with a changed link.
  std::atomic<bool> found_wrong{false};
  // Being changed: a write-intent open was let through (writers: those not
  // yet closed), and the file has not been found intact since.
  std::atomic<bool> changing{false};
  std::uint32_t attributes = 0xFFFFFFFFu;
  std::atomic<int> writers{0};
  // Counts write-intent opens and writes; a restore that began before the
  // last one does not end the mark. Only compared for equality: a count that
  // wraps while one restore runs would have to make 2^32 changes meanwhile.
  std::atomic<std::uint32_t> change_generation{0};
  std::atomic<std::uint32_t> restore_generation{0};
  std::uint64_t create_time = ~0ull;
  std::uint64_t modify_time = ~0ull;
  std::uint64_t size = 0;
  CSharedText security_data;
  std::weak_ptr<CHashNode> parent;
  // Made with the first child.
  std::unique_ptr<ChildMap> children;
  // The older tree's content, the link target and the engine's parked object.
  CNodeRare rare;
  // When the node was made, last visited by a check or comparison, or changed
  // (steady clock ticks).
  std::atomic<steady_point::rep> touch_time;
  // When the check last found the file's content intact; kNeverVerified before.
  static constexpr steady_point::rep kNeverVerified = std::numeric_limits<steady_point::rep>::min();
  std::atomic<steady_point::rep> verified_time{kNeverVerified};
};
using CHashNodePtr = std::shared_ptr<CHashNode>;


// A name that may not become a node.
class VORN_API CBadObjNameError : public std::exception {
 public:
  explicit CBadObjNameError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// (is_dir, path relative to the root) of each object listed.
using CHashObjList = std::vector<std::pair<bool, std::wstring>>;
using CHashObjListPtr = std::shared_ptr<CHashObjList>;
// Sees each node of a walk once; false for a directory keeps the walk out of it.
using CHashNodeCallback = std::function<bool(const CHashNodePtr&)>;

// "Path" arguments are object paths as the caller has them (made relative to
// the root here); "relative" ones are relative to the root already.
class VORN_API CHashDB {
 public:
  using steady_point = CClock::steady_point;
  virtual ~CHashDB() = default;

  // slot 0: the detached PKCS#7 signature in sig_data covers every byte of hdb_data.
  virtual bool verify_hdb_file(const std::string& path_text, const CBufPtr& hdb_data,
                               const CBufPtr& sig_data) = 0;
  // slot 1: this tree is the newer one.
  virtual void diff_with_old_hdb(const std::shared_ptr<CHashDB>& old, CHashObjListPtr& changed,
                                 CHashObjListPtr& added, CHashObjListPtr& removed) = 0;
  // slot 2: every node from the root, on the tree's own pool.
  virtual void enum_all_leaves(const std::string& tag, bool lock_shared,
                               const CHashNodeCallback& callback) = 0;
  virtual bool is_loaded() = 0;
  virtual bool is_empty() = 0;
  virtual std::wstring& get_hdb_file_path(std::wstring& out, bool candidate) = 0;
  virtual std::wstring& get_hdb_sign_file_path(std::wstring& out, bool candidate) = 0;
  virtual const std::wstring& get_root_dir() = 0;
  // slot 8: a file of the tree holding that content; empty when there is none.
  virtual std::wstring& find_file_by_hash(std::wstring& out, const std::string& hash, bool verify) = 0;
  // slot 9: an empty holder updates the node from the record; a full one
  // parks its object on the node, or receives the one parked there.
  virtual std::weak_ptr<CHashNode>& insert_obj(std::weak_ptr<CHashNode>& out, std::shared_ptr<void>& holder,
                                               const CFileObjInfoPtr& record) = 0;
  virtual void rename_obj(std::shared_ptr<void>& holder, const std::wstring& old_path,
                          const std::wstring& new_path) = 0;
  virtual void remove_obj(std::shared_ptr<void>& holder, const std::wstring& path) = 0;
  virtual std::string& get_obj_hash(std::string& out, const std::wstring& path) = 0;
  virtual std::uint64_t get_obj_size(const std::wstring& path) = 0;
  // slot 14: the root or a directory on the way to the object is a link.
  virtual bool is_under_symlink(const std::wstring& path) = 0;
  virtual bool has_obj_of_kind(const std::wstring& path, bool dir) = 0;
  // slot 16: the file was found intact lately and nothing was tampered since.
  virtual bool is_recently_verified(const std::wstring& path) = 0;
  // slots 17, 18: set false reads the mark; set true writes it and answers false.
  virtual bool restoring_mark(bool set, const std::wstring& path, bool value) = 0;
  virtual bool found_wrong_mark(bool set, const std::wstring& path, bool value) = 0;
  // slot 19: FONCR_NO_PROBLEM or the reason code of the difference.
  virtual std::uint32_t check_file_obj_correct(const CFileObjInfoPtr& record) = 0;
  // slot 20: once per object; policy_exit is read by the restore tasks.
  virtual bool read_hdb_file(std::uint8_t* policy_exit, bool verify, const std::string& path_text,
                             const CBufPtr& hdb_data, const CBufPtr& sig_data) = 0;
  virtual void save_hdb() = 0;
  // slot 22: drops what a pass begun at t0 did not see under dir.
  virtual void shrink_old_node(steady_point t0, const std::wstring& dir) = 0;
  virtual CHashObjListPtr& collect_untouched_nodes(CHashObjListPtr& out, steady_point t0,
                                                   const std::wstring& dir) = 0;
  virtual std::uint64_t get_change_counter() = 0;
  // slot 25: the generation mark of the tree; all ones for none.
  virtual std::uint64_t get_rdm() = 0;
  virtual std::uint64_t get_rdm_from_hdb_file() = 0;
  virtual bool is_rdm_same_as_file() = 0;
  virtual CHashObjListPtr& get_sub_nodes(CHashObjListPtr& out, const std::wstring& dir) = 0;
  virtual std::wstring& get_full_path(std::wstring& out, const CHashNodePtr& node) = 0;
  virtual bool get_obj_info(const std::wstring& path, std::uint32_t& attributes, std::uint64_t& create_time,
                            std::uint64_t& modify_time, std::string& security_data) = 0;
  virtual bool is_dir_obj(const std::wstring& path) = 0;
  virtual std::wstring& get_obj_symlink_target(std::wstring& out, const std::wstring& path, bool& dir) = 0;
  // Whether the file is being changed (set false: change ignored). Set true:
  // change +1 a write-intent open let through, 0 a write on a descriptor,
  // -1 a written handle closed (its writers all taken for closed: the
  // notices of closes may come merged); answers false. The mark ends when
  // the file is next found intact or put back with no writer open.
  virtual bool changing_mark(bool set, const std::wstring& path, int change) = 0;
};
using CHashDBPtr = std::shared_ptr<CHashDB>;
