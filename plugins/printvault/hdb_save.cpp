// The save of a tree: records from a parallel walk into a temporary file, the
// header last, a detached signature, then both files moved into place.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash_db_impl.h"
#include "hdb_format.h"
#include "vorn/log_ids.h"

using namespace vorn::hdb;
using vorn::log_id::PRINTVAULT;

namespace {
constexpr std::size_t kWriterBuffer = 52428800;
constexpr std::size_t kPartLimit = 65536;
}  // namespace

void CHashDBImpl::save_hdb() {
  save_hdb_file();
}

namespace {
// The node's path relative to the root in UTF-8, as its names are kept.
void relative_path_utf8(const CHashNodePtr& node, std::string& out) {
  out.clear();
  thread_local std::vector<std::string_view> names;
  names.clear();
  std::size_t length = 0;
  for (CHashNodePtr n = node; n;) {
    CHashNodePtr parent = n->parent.lock();
    if (!parent) break;
    names.push_back(n->name);
    length += n->name.size() + 1;
    n = std::move(parent);
  }
  out.reserve(length);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
}
}  // namespace

void CHashDBImpl::write_node(std::string& out, const CHashNodePtr& node) {
  thread_local std::string path;
  relative_path_utf8(node, path);
  CBufPtr hash;
  if (!node->file_hash.empty()) hash = crypto_->crypto_hash_text_to_bytes(node->file_hash.text());
  const std::size_t hash_size = hash ? hash->cbuf_size() : 0;
  if (node->rare.symlink_target().size() >= kPartLimit) throw std::runtime_error("[HDBI,wn] bad size-4!");
  if (hash_size > 255) throw std::runtime_error("[HDBI,wn] bad size-2!");
  if (path.size() >= kPartLimit) throw std::runtime_error("[HDBI,wn] bad size-3!");
  if (node->security_data.size() >= kPartLimit) throw std::runtime_error("[HDBI,wn] bad size-5!");

  NodeHeader record;
  record.is_dir = node->is_dir ? 1 : 0;
  record.attributes = node->attributes;
  record.create_time = node->create_time;
  record.modify_time = node->modify_time;
  record.size = node->size;
  record.hash_length = static_cast<std::uint8_t>(hash_size);
  record.path_length = static_cast<std::uint16_t>(path.size());
  record.security_length = static_cast<std::uint16_t>(node->security_data.size());
  record.link_length = static_cast<std::uint16_t>(node->rare.symlink_target().size());
  std::uint8_t fixed[HDB_NODE_HEADER_SIZE] = {};
  encode_node_header(record, fixed);

  out.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
  if (hash_size) out.append(reinterpret_cast<const char*>(hash->cbuf_data()), hash_size);
  out += path;
  out += node->security_data;
  out += node->rare.symlink_target();
}

namespace {
// Records of one save gathered per walk thread and handed to the shared
// writer a batch at a time: one lock per batch instead of one per record.
class CRecordBatches {
 public:
  explicit CRecordBatches(CBufferedWriter& writer, std::mutex& write_mutex)
      : writer_(writer), write_mutex_(write_mutex), serial_(next_serial()) {}

  // The calling thread's batch of this save.
  std::string& mine() {
    thread_local Slot slot;
    if (slot.serial != serial_) {
      std::lock_guard<std::mutex> lock(batches_mutex_);
      batches_.push_back(std::make_unique<std::string>());
      batches_.back()->reserve(kBatchBytes);
      slot = {serial_, batches_.back().get()};
    }
    return *slot.batch;
  }
  void hand_over_if_full(std::string& batch) {
    if (batch.size() >= kBatchBytes) hand_over(batch);
  }
  void hand_over(std::string& batch) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    writer_.buffered_write(batch.data(), batch.size());
    batch.clear();
  }
  // Once the walk has ended: what every thread still holds.
  void hand_over_rest() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (auto& batch : batches_) {
      writer_.buffered_write(batch->data(), batch->size());
      batch.reset();
    }
    batches_.clear();
  }

 private:
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  struct Slot {
    std::uint64_t serial = 0;
    std::string* batch = nullptr;
  };
  // Never 0, never the same for two saves, so that a thread's slot cannot
  // point into the batches of an earlier save.
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
  }

  CBufferedWriter& writer_;
  std::mutex& write_mutex_;
  const std::uint64_t serial_;
  std::mutex batches_mutex_;
  std::vector<std::unique_ptr<std::string>> batches_;
};
}  // namespace

void CHashDBImpl::commit_saved_file() {
  const std::wstring sig = crypto_->crypto_sig_file_path(hdb_path_);
  const std::wstring tmp_sig = crypto_->crypto_sig_file_path(tmp_path_);
  // Each rename replaces its target at once; the old pair stays whole until the first one.
  if (!files_->move(tmp_path_, hdb_path_))
    throw std::runtime_error(translate("[HDBI,csf]HDB file can NOT be replaced.File=") + hdb_path_utf8_);
  if (!files_->move(tmp_sig, sig))
    throw std::runtime_error(translate("[HDBI,csf]HDB signature file can NOT be replaced.File=") +
                             utility_->util_wide_to_utf8(sig));
}

void CHashDBImpl::save_hdb_file() {
  log_->log_notice(PRINTVAULT, translate("Saving HDB,path=") + hdb_path_utf8_);
  auto stopwatch = utility_->util_make_stopwatch();
  std::shared_lock<std::shared_mutex> tree(tree_lock_);
  std::uint64_t next_rdm;
  do {
    next_rdm = utility_->util_random_u64();
  } while (next_rdm == ~0ull || next_rdm == rdm_.load());

  const std::wstring tmp_sig = crypto_->crypto_sig_file_path(tmp_path_);
  const std::string tmp_utf8 = utility_->util_wide_to_utf8(tmp_path_);
  // A signature left by an older attempt must never pass for this one.
  files_->remove(tmp_sig);
  files_->remove(tmp_path_);
  utility_->util_make_parent_dirs(tmp_path_);
  auto out = files_->open_new(tmp_path_);
  if (!out) throw std::runtime_error(translate("[HDBI,smhdtd]HDB file open failed.File=") + tmp_utf8);

  std::atomic<std::uint64_t> written{0};
  try {
    out->seekp(HDB_HEADER_SIZE);
    auto writer = utility_->util_make_buffered_writer(*out, kWriterBuffer);
    CRecordBatches batches(*writer, write_mutex_);
    std::string failure =
        enum_nodes_and_wait(translate("Saving HDB"), false, root_, [&](const CHashNodePtr& node) {
          std::string& batch = batches.mine();
          write_node(batch, node);
          // The root's record comes first in the file: it is the walk's
          // first record and goes to the writer before any batch can.
          if (node == root_)
            batches.hand_over(batch);
          else
            batches.hand_over_if_full(batch);
          ++written;
          return true;
        });
    // An incomplete tree is never signed.
    if (!failure.empty())
      throw std::runtime_error(translate("[HDBI,smhdtd]HDB tree walk failed, nothing saved.File=") +
                               tmp_utf8 + " [info]=" + failure);
    batches.hand_over_rest();
    writer->buffered_flush();

    Header header;
    header.is_windows = utility_->util_is_windows() ? 1 : 0;
    header.platform_flag2 = utility_->util_flag8() ? 1 : 0;
    header.hash_algorithm = hash_algorithm_;
    header.hash_alg_info = hash_alg_info_;
    header.node_count = written;
    header.rdm = next_rdm;
    CBufPtr head = utility_->util_make_buf(HDB_HEADER_SIZE);
    encode_header(header, head->cbuf_data());
    out->seekp(0);
    out->write(reinterpret_cast<const char*>(head->cbuf_data()), HDB_HEADER_SIZE);
    warn_large_node_count(written);
    files_->finish(std::move(out), tmp_path_);

    files_->sign(tmp_path_);
    if (!utility_->util_path_exists(tmp_sig, 1))
      throw std::runtime_error(translate("[HDBI,smhdtd]HDB file NOT signed.File=") + tmp_utf8);
    commit_saved_file();
  } catch (...) {
    out.reset();
    files_->remove(tmp_sig);
    files_->remove(tmp_path_);
    log_->log_critical(PRINTVAULT, vorn::failure_text(*utility_, "HDBI,smhdtd") + " [HDB]=" + hdb_path_utf8_);
    throw;
  }
  rdm_.store(next_rdm);
  std::string speed;
  stopwatch->stopwatch_speed_text(speed, written);
  speed = " [time]=" + stopwatch->stopwatch_elapsed_text() + " [speed]=" + speed;
  log_->log_notice(PRINTVAULT, translate("HDB saved.Total nodes=") + std::to_string(written.load()) + speed +
                                   translate(", path=") + hdb_path_utf8_);
}
