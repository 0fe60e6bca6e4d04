#pragma once
// One transfer task: the same object on the sending and the receiving side.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "beneath.h"
#include "raw_buf.h"
#include "rfbp.h"
#include "running_hash.h"
#include "vorn/bytebarge.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/net.h"
#include "vorn/partial_dir.h"
#include "vorn/unique_fd.h"
#include "vorn/utility.h"

namespace vorn::bytebarge {

const char* op_label(std::uint32_t op);

// A block the file system did not take whole: the receive cannot complete.
class WriteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CBytebargeTransferPolicyImpl : public CBytebargeTransferPolicy,
                                     public std::enable_shared_from_this<CBytebargeTransferPolicyImpl> {
 public:
  CBytebargeTransferPolicyImpl(const CGlobalClsPtr& registry, bool is_receiver);
  ~CBytebargeTransferPolicyImpl() override;

  void set_peer_connection(const std::shared_ptr<CNetLink>& link) override { peer_connection_ = link; }
  void load_break_point(const std::shared_ptr<CBuf>& bytes) override;
  void set_attached_data(const std::shared_ptr<CBuf>& data) override { attached_data_ = data; }
  void set_peer_plc_name(const std::string& name) override { peer_plc_name_ = name; }
  void set_op(std::uint32_t op) override { op_ = op; }
  void set_file_obj_path(const std::wstring& path) override;
  void set_new_file_obj_path(const std::wstring& path) override { new_file_obj_path_ = path; }
  void set_rel_path(const std::string& path) override { rel_path_ = path; }
  void set_new_rel_path(const std::string& path) override { new_rel_path_ = path; }
  void set_file_hash(const std::string& hash) override {
    std::lock_guard<std::mutex> lock(hash_text_mutex_);
    file_hash_ = hash;
  }
  void set_hash_algorithm(std::uint32_t alg) override { hash_alg_ = alg; }
  void set_transfer_id(std::uint64_t id) override { transfer_id_ = id; }
  void set_result_code(std::uint32_t code) override;
  void set_file_attributes(std::uint32_t a) override { file_attributes_ = a; }
  void set_file_create_time(std::uint64_t t) override { file_create_time_ = t; }
  void set_file_modify_time(std::uint64_t t) override { file_modify_time_ = t; }
  void set_user_context(const std::shared_ptr<void>& c) override { user_context_ = c; }
  void set_local_dir(const std::wstring& dir) override { local_dir_ = dir; }
  void set_file_size(std::uint64_t size) override;
  void set_accept_handler(const std::shared_ptr<NftAcceptHandler>& h) override { accept_handler_ = h; }
  void set_local_source_finder(std::shared_ptr<NftLocalSourceFinder> f) override {
    local_source_finder_ = std::move(f);
  }
  void set_done_handler(const std::shared_ptr<NftDoneHandler>& h) override { done_handler_ = h; }
  void mark_done_locally() override;
  void set_check_hash(bool on) override { check_hash_ = on; }
  std::string describe_request() override;
  std::string describe_file() override;
  std::shared_ptr<CNetLink>& get_peer_connection() override { return peer_connection_; }
  std::shared_ptr<CBuf>& get_attached_data() override { return attached_data_; }
  const std::string& get_peer_plc_name() override { return peer_plc_name_; }
  std::uint32_t get_op() override { return op_; }
  const std::wstring& get_file_obj_path() override { return file_obj_path_; }
  const std::wstring& get_new_file_obj_path() override { return new_file_obj_path_; }
  const std::string& get_rel_path() override { return rel_path_; }
  const std::string& get_file_hash() override { return file_hash_; }
  std::uint32_t get_hash_algorithm() override { return hash_alg_; }
  std::uint64_t get_transfer_id() override { return transfer_id_; }
  std::uint32_t get_file_attributes() override { return file_attributes_; }
  std::uint64_t get_file_create_time() override { return file_create_time_; }
  std::uint64_t get_file_modify_time() override { return file_modify_time_; }
  std::shared_ptr<void>& get_user_context() override { return user_context_; }
  const std::wstring& get_local_dir() override { return local_dir_; }
  std::uint64_t get_file_size() override { return file_size_; }
  bool is_done_locally() override { return done_locally_; }
  void cancel(bool close_files) override;
  bool wait_result() override;
  const std::string& get_rate_text() override;
  std::string get_new_rel_path() override { return new_rel_path_; }
  void set_file_content(std::shared_ptr<CBuf> content) override { content_ = std::move(content); }
  const CBufPtr& file_content() const { return content_; }

  // --- the manager's side
  // headroom bytes stand free before the block's bytes in the buffer, for a
  // message header to be written in place; the buffer comes from the pool.
  std::shared_ptr<RawBuf> read_block(std::uint64_t offset, std::size_t headroom, vorn::RawBufPool& pool);
  std::uint64_t write_block(std::uint64_t offset, const CBufPtr& data, bool& complete);
  void finish_receive(bool defer_hash_check);
  // A small file that came whole with its request, written to the cache file
  // already: its bytes hashed here, then checked and moved into place as a
  // file received block by block is.
  // place moves the checked cache file into place.
  void finish_whole(const CBufPtr& data, std::function<void()> place);
  // Received whole with the request (receiver), or sent so (sender).
  bool whole() const { return whole_; }
  void set_whole(bool on) { whole_ = on; }
  void set_inline_block(CBufPtr block) { inline_block_ = std::move(block); }
  const CBufPtr& inline_block() const { return inline_block_; }
  // The request was marked that the file's hash follows its data (receiver),
  // or is sent so (sender).
  bool hash_later() const { return hash_later_; }
  void set_hash_later(bool on) { hash_later_ = on; }
  // Sender: the hash worked out while the blocks go.
  void set_late_hash(std::shared_future<std::string> hash) { late_hash_ = std::move(hash); }
  const std::shared_future<std::string>& late_hash() const { return late_hash_; }
  // Receiver: the hash that followed the data; true when every byte is
  // written already, and the caller is then the one to check the file.
  // An empty text checks out against nothing.
  bool give_late_hash(const std::string& hash);
  void add_bytes_done(std::uint64_t n) { bytes_done_ += n; }
  void check_cache_hash();
  void signal_result(bool ok);
  void prepare_redo();
  std::uint32_t get_result_code();
  bool claim_done_notice();
  CBufPtr break_point_data();
  std::shared_ptr<CResumeFromBreakPointFile> break_point() { return break_point_; }
  std::shared_ptr<NftAcceptHandler> accept_handler() { return accept_handler_; }
  std::shared_ptr<NftLocalSourceFinder> local_source_finder() { return local_source_finder_; }
  std::shared_ptr<NftDoneHandler> done_handler() { return done_handler_; }
  const std::string& peer_text();
  std::string progress_text();
  void log_line(bool error, const std::string& text);

  // A break-point file of this receive is on disk (saved, or found by the
  // accept): it goes once the file is complete.
  void note_break_point_on_disk() { break_point_on_disk_ = true; }
  bool is_receiver() const { return is_receiver_; }
  bool check_hash() const { return check_hash_; }
  bool started() const { return started_; }
  bool hash_checking() const { return hash_checking_; }
  bool hash_failed() {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return hash_failed_;
  }
  std::uint64_t idle_ms() { return activity_timer_->stopwatch_elapsed_ms(); }
  std::uint64_t bytes_done() const { return bytes_done_; }
  std::uint32_t block_size() const { return block_size_; }
  const std::string& new_rel_path() const { return new_rel_path_; }
  const std::wstring& cache_path() const { return cache_path_; }
  const std::wstring& break_point_path() const { return break_point_path_; }
  void set_local_source_path(const std::wstring& p) { local_source_path_ = p; }
  const std::wstring& local_source_path() const { return local_source_path_; }
  // The receiving side's files, beneath the local directory.
  // Beneath the local directory, in its partial-files directory (vorn/partial_dir.h).
  std::string cache_rel() const { return std::string(vorn::kPartialDirName) + "/" + rel_path_ + cache_suffix_; }
  std::string break_point_rel() const {
    return std::string(vorn::kPartialDirName) + "/" + rel_path_ + break_point_suffix_;
  }
  // Makes the partial-files directory, root-only, before a file is made in it.
  void prepare_partial_dir(const vorn::bytebarge::BeneathDir& dir) const;
  BeneathDir beneath() const;
  std::string translate(const std::string& text);

 private:
  void open_file(bool for_write);
  void save_break_point();
  bool is_complete();
  void close_streams();
  void finish_receive_locked();
  // Writes the queued blocks until none is left; true when the file is complete
  // (at: the end of the last block written). Throws WriteFailure.
  bool write_queued(std::uint64_t& at);
  // Waits for the blocks written to be hashed; the received file's hash text
  // when every byte went through the running hash.
  void finish_running_hash();
  void feed_running_hash(std::uint64_t offset, const CBufPtr& data);

  CGlobalClsPtr global_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CNet> net_;
  std::shared_ptr<CNetLink> peer_connection_;
  bool resume_mode_ = false;
  std::shared_ptr<CResumeFromBreakPointFile> break_point_;
  std::atomic<bool> aborted_{false};
  const bool is_receiver_;
  std::string cache_suffix_;
  std::string break_point_suffix_;
  std::wstring cache_path_;
  std::wstring break_point_path_;
  std::string peer_plc_name_;
  std::uint32_t op_ = 0;
  std::wstring file_obj_path_;
  std::wstring new_file_obj_path_;
  std::string rel_path_;
  std::string new_rel_path_;
  bool check_hash_ = true;
  std::string file_hash_;
  // A hash that follows the data is set while the progress lines describe
  // the task: the two meet under this.
  mutable std::mutex hash_text_mutex_;
  std::uint32_t hash_alg_ = 0;
  std::uint64_t transfer_id_ = 0;
  std::uint32_t file_attributes_ = 0xFFFFFFFF;
  std::uint64_t file_create_time_ = 0;
  std::uint64_t file_modify_time_ = 0;
  std::shared_ptr<void> user_context_;
  std::wstring local_dir_;
  std::uint64_t file_size_ = 0;
  std::uint64_t last_offset_ = 0;
  std::uint64_t expected_bytes_ = 0;
  bool hash_check_enabled_ = true;
  bool source_no_create_ = false;
  std::atomic<bool> hash_checking_{false};
  std::atomic<bool> break_point_on_disk_{false};
  std::atomic<bool> done_locally_{false};
  std::wstring local_source_path_;
  std::string peer_text_cache_;
  // The local directory opened once for all of this task's file operations.
  mutable std::mutex beneath_mutex_;
  mutable std::optional<BeneathDir> beneath_;
  mutable std::wstring beneath_of_;
  std::mutex io_mutex_;
  // Received blocks waiting for the thread that writes (writing_), in order.
  std::deque<std::pair<std::uint64_t, CBufPtr>> to_write_;
  bool writing_ = false;
  // The received bytes of a fresh cache file hashed as they are written. The
  // blocks are handled on several threads, so one that comes early is held
  // (a reference, no copy) until the bytes before it have been hashed; a
  // block written twice or too many held drop the running hash, and the file
  // is hashed afterwards then. All under hash_mutex_ (taken inside io_mutex_
  // or alone, never the other way round).
  std::mutex hash_mutex_;
  std::condition_variable hashed_;
  // Blocks written and not yet handed to the running hash.
  std::size_t unhashed_blocks_ = 0;
  std::unique_ptr<RunningHash> running_hash_;
  std::uint64_t hashed_upto_ = 0;
  std::map<std::uint64_t, CBufPtr> early_blocks_;
  // Its text once the last byte came, for the check after the receive.
  std::string received_hash_;
  UniqueFd file_stream_{-1};
  UniqueFd break_point_stream_{-1};
  std::shared_ptr<CStopwatch> flush_timer_, activity_timer_, rate_timer_;
  std::string rate_text_;
  bool rate_fixed_ = false;
  std::shared_ptr<NftAcceptHandler> accept_handler_;
  std::shared_ptr<NftLocalSourceFinder> local_source_finder_;
  std::shared_ptr<NftDoneHandler> done_handler_;
  std::shared_ptr<CBuf> attached_data_;
  std::mutex notice_mutex_;
  bool done_noticed_ = false;
  std::atomic<std::uint64_t> bytes_done_{0};
  std::uint32_t block_size_ = 0;
  std::uint32_t result_wait_s_ = 0;
  bool completed_ = false;
  std::uint32_t flush_interval_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> whole_{false};
  CBufPtr content_;
  CBufPtr inline_block_;
  std::atomic<bool> hash_later_{false};
  std::shared_future<std::string> late_hash_;
  // Receiver, hash after the data, under hash_mutex_: every byte written
  // (the check waits for the hash), and the hash came.
  bool written_waiting_ = false, late_hash_came_ = false;
  // Whether the file may be checked now; else the hash's arrival checks it.
  bool ready_to_check();
  // Moves the cache file into place, when not by its paths.
  std::function<void()> place_;
  std::uint32_t result_code_ = 0;
  bool result_arrived_ = false, result_ok_ = false, hash_failed_ = false;
  std::mutex result_mutex_;
  std::condition_variable result_cond_;
};
using TaskPtr = std::shared_ptr<CBytebargeTransferPolicyImpl>;

}  // namespace vorn::bytebarge
