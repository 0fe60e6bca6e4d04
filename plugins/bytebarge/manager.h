#pragma once
// The transfer manager: creates, queues, sends and receives transfer tasks,
// keeps the table of live tasks and ends idle ones.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "codec_choice.h"
#include "message.h"
#include "task.h"
#include "vorn/aoad.h"
#include "raw_buf.h"
#include "vorn/compress.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"
#include "vorn/taskcrew.h"

namespace vorn::bytebarge {

class CBytebargeTransferMgmtImpl : public CBytebargeTransferMgmt,
                                   public std::enable_shared_from_this<CBytebargeTransferMgmtImpl> {
 public:
  explicit CBytebargeTransferMgmtImpl(const CGlobalClsPtr& registry);
  ~CBytebargeTransferMgmtImpl() override;
  // Starts the cleaner and the sending thread.
  void start();

  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler) override;
  CBytebargeTransferPolicyPtr create_transfer_policy() override;
  void submit_transfer(const CBytebargeTransferPolicyPtr& task) override;
  bool submit_transfer_at_once(const CBytebargeTransferPolicyPtr& task) override;
  CBytebargeTransferPolicyPtr find_transfer(const std::wstring& file_obj_path) override;
  void cancel_transfer(const CBytebargeTransferPolicyPtr& task) override;
  void on_transfer_result_msg(const CBufPtr& msg, const CNetLinkPtr& link) override;
  void on_transfer_request_msg(std::uint8_t flag, std::uint32_t request_id, const CBufPtr& msg,
                               const CNetLinkPtr& link) override;
  void on_append_data_msg(const CBufPtr& msg, const CNetLinkPtr& link) override;
  std::uint64_t count_receiving_tasks() override { return count_tasks(false); }
  std::uint64_t count_sending_tasks() override { return count_tasks(true); }
  std::uint64_t count_tasks(bool sending) override;

  // --- messages
  TaskPtr decode_transfer_message(const CBufPtr& msg, const CNetLinkPtr& link);
  void send_result_message(const TaskPtr& task, std::uint32_t result);
  // The codec for blocks to the receiver on link.
  CodecChoice::Plan block_codec(const CNetLinkPtr& link);
  // Packed by the plan, or raw (kind stored) when packing does not shrink it.
  CBufPtr encode_block(const CBufPtr& raw, const CodecChoice::Plan& plan, std::uint32_t& kind);
  CBufPtr pack(const CBufPtr& raw, const CodecChoice::Plan& plan);
  CBufPtr decode_block(const CBufPtr& payload, std::uint32_t kind, std::uint64_t limit);
  // --- ending tasks
  void finish_task(const TaskPtr& task, bool ok, bool erase, bool notify);
  // --- sending
  void run_sending_thread();
  // Files on their way at once, more than the pool's threads: a file waiting
  // for the peer's answer holds no thread. A slot is held from the queue
  // until the file's last block is sent or it fails.
  struct InFlight {
    vorn::Mutex mutex;
    vorn::CondVar changed;
    std::size_t count VORN_GUARDED_BY(mutex) = 0;
    bool stopping VORN_GUARDED_BY(mutex) = false;
  };
  using Slot = std::shared_ptr<void>;
  // A slot of the transfers in flight; without wait, null when none is free.
  Slot take_slot(bool wait);
  void post_transfer_job(const TaskPtr& task, const Slot& slot);
  void run_transfer_job(const TaskPtr& task, const Slot& slot);
  // Up to the request; the answer goes to complete_transfer on the pool
  // (the one that ends a file sent from its given bytes, on the link's thread).
  void execute_transfer(const TaskPtr& task, const Slot& slot);
  static bool answer_ends(CBytebargeTransferPolicyImpl& task, const CBufPtr& answer);
  void complete_transfer(const TaskPtr& task, const CBufPtr& answer, const std::string& failure);
  void end_transfer_job(const TaskPtr& task, bool ok);
  void send_range(const TaskPtr& task, std::uint64_t offset, std::uint64_t length);
  // The hash text of a file the request must carry.
  std::string hash_file(const std::wstring& path, std::uint64_t size, std::uint32_t alg);
  static std::string hash_file_with(const std::shared_ptr<CCrypto>& crypto,
                                    const std::shared_ptr<vorn::RawBufPool>& pool, std::size_t block_size,
                                    const std::wstring& path, std::uint64_t size, std::uint32_t alg);
  // Reads the block at offset and frames it for the link, packed when
  // try_packing and it shrinks by the plan; kind says how it went.
  CBufPtr prepare_data_block(const TaskPtr& task, std::uint64_t offset, bool try_packing,
                             const CodecChoice::Plan& plan, std::uint32_t& kind);
  // --- receiving
  void accept_transfer(const TaskPtr& task, std::uint32_t request_id);
  std::uint32_t prepare_receive(const TaskPtr& task);
  void answer_request(const TaskPtr& task, std::uint32_t request_id, std::uint32_t code);
  bool copy_same_hash_local(const TaskPtr& task);
  UniqueFd open_fresh_cache(const TaskPtr& task, const BeneathDir& dir);
  // An Add File that brought the whole file: written, checked and moved into
  // place before the answer.
  std::uint32_t receive_inline(const TaskPtr& task, const BeneathDir& dir);
  std::optional<std::uint32_t> receive_unnamed(const TaskPtr& task, const BeneathDir& dir, const CBufPtr& raw,
                                               const std::shared_ptr<UniqueFd>& parent, const std::string& leaf);
  // --- small files sent whole with their request
  // Most bytes of a file sent so.
  static constexpr std::uint64_t kInlineMost = 64 * 1024;
  // The file read whole for its request: the data block's bytes, or empty
  // when it is not a small regular file (any more); sets its size and hash.
  std::vector<std::uint8_t> read_inline_block(const TaskPtr& task, const std::wstring& path);
  CBufPtr read_small_file(const TaskPtr& task, const std::wstring& path, std::uint64_t most);
  bool peer_takes_inline(const CNetLinkPtr& link);
  void note_peer_without_inline(const CNetLinkPtr& link);
  // --- large files whose hash follows their data
  // Least size of a file whose hash is worked out while its blocks go.
  static constexpr std::uint64_t kHashLaterFrom = 8u << 20;
  bool peer_takes_hash_later(const CNetLinkPtr& link);
  // Starts working out the task's hash beside the transfer; false when it cannot.
  bool start_late_hash(const TaskPtr& task);
  // The hash worked out beside the transfer, waited for; throws when it failed.
  std::string take_late_hash(const TaskPtr& task);
  // A request marked so and answered otherwise: asked again with the hash first.
  // receive_id: the transfer the receiver made ready, cancelled where it did.
  void ask_again_hash_first(const TaskPtr& task, std::uint32_t code, std::uint64_t receive_id);
  // Every byte received and the file checked: the summary, the result, the end.
  void end_receive(const TaskPtr& task);
  bool check_free_space(const TaskPtr& task, const std::string& rel, std::uint64_t wanted);
  // On the file system of the open object fd.
  bool has_free_space(const TaskPtr& task, int fd, std::uint64_t wanted);
  // --- the table
  TaskPtr find_task_by_id(std::uint64_t id);
  TaskPtr find_task_by_path(const std::wstring& path);
  void insert_task(const TaskPtr& task);
  void erase_task_id(std::uint64_t id);
  void clean_expired_tasks_once();
  // --- log lines
  void log_task_line(const TaskPtr& task, const std::string& text, bool critical);
  void write_progress_line(const TaskPtr& task, std::uint64_t done);
  void log_summary(const TaskPtr& task, bool receive_start, bool with_rate, const std::string& error);

  std::string translate(const std::string& text);
  const CTransferCfg& settings() const { return settings_; }

 private:
  void clean_expired_tasks();
  bool same_link(const TaskPtr& task, const CNetLinkPtr& link);

  CGlobalClsPtr global_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CCompress> compress_;
  // Block buffers of the sending side, back from net once sent, for the next blocks.
  std::shared_ptr<vorn::RawBufPool> blocks_ = vorn::RawBufPool::make(16u << 20);
  std::shared_ptr<CLog> log_;
  std::mutex handler_mutex_;
  std::shared_ptr<CNetProactorActionOnAskData> ask_data_handler_;
  std::mutex table_mutex_;
  std::map<std::uint64_t, TaskPtr> tasks_;
  CTransferCfg settings_;
  std::unique_ptr<CodecChoice> codecs_;
  std::uint64_t send_expiry_ = 0;
  CTaskcrewPtr pool_;

  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  // Links whose peer asked for the data of a file sent whole: an older
  // receiver, which is sent blocks only from then on.
  std::mutex without_inline_mutex_;
  std::set<const void*> without_inline_;
  // Links whose peer did not take a file's hash after its data.
  std::set<const void*> without_hash_later_;
  // Receives of small files sent whole, one per object at a time (by the
  // path's hash): two would share the cache file.
  std::mutex inline_paths_[32];
  std::size_t most_in_flight_ = 1;

  // The wait queue of submitted tasks. Each waiter has its own condition, so
  // that a task queued or taken wakes only the one it concerns: queue_cv_ the
  // sending thread, room_cv_ a submitter waiting for room, upkeep_cv_ the
  // cleaner (which only the stop ends early).
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable room_cv_;
  std::condition_variable upkeep_cv_;
  std::deque<TaskPtr> queue_;
  bool stopping_ = false;
  std::thread sender_;
  std::thread cleaner_;
};

}  // namespace vorn::bytebarge
