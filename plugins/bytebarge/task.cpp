#include "task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "message.h"
#include "raw_buf.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

namespace {
constexpr std::uint32_t kMaxBlock = 0x40000000;
// A block goes to the file in writes of this size. The file system sizes the
// page-cache pieces it takes for a write by the write, and a whole block's
// worth at once made the copy into them several times slower whenever the
// machine's large free memory had not been used lately (after other programs'
// writes; measured on a virtual machine whose host takes back free memory):
// with one thread writing a file, that copy bounded the whole receive.
constexpr std::size_t kWritePiece = 64 * 1024;
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;

bool time_given(std::uint64_t t) {
  return t != 0 && t != ~0ull;
}
}  // namespace

const char* op_label(std::uint32_t op) {
  static const char* const labels[] = {
      "[Undefined OP-1]",     "[Create Dir]",  "[Rename Dir]",           "[Remove]",
      "[Add Empty File]",     "[Add File]",    "[Set File Create Time]", "[Set File Modify Time]",
      "[Set File Attribute]", "[File Rename]", "[Remove File]",          "[Cancel One Transfer]",
      "[One Transfer Result]", "[File Hash]"};
  return op < std::size(labels) ? labels[op] : "[Unknown OP-2]";
}

CBytebargeTransferPolicyImpl::CBytebargeTransferPolicyImpl(const CGlobalClsPtr& registry, bool is_receiver)
    : global_(registry), is_receiver_(is_receiver) {
  utility_ = registry->get_utility();
  crypto_ = registry->get_crypto();
  log_ = registry->get_log();
  locale_ = registry->get_locale();
  net_ = registry->get_net();
  flush_timer_ = utility_->util_make_stopwatch();
  activity_timer_ = utility_->util_make_stopwatch();
  rate_timer_ = utility_->util_make_stopwatch();
  auto cfg = registry->get_cfg();
  CTransferCfg t = cfg->cfg_get_transfer_cfg();
  result_wait_s_ = t.result_wait_s;
  source_no_create_ = t.source_no_create;
  block_size_ = t.block_size;
  cache_suffix_ = t.cache_suffix;
  break_point_suffix_ = t.break_point_suffix;
  flush_interval_ = t.flush_interval_ms;
  hash_check_enabled_ = t.hash_check_enabled;
  hash_alg_ = cfg->cfg_local_hash_alg();
  resume_mode_ = t.resume_mode;
  transfer_id_ = utility_->util_random_u64();
  if (block_size_ > kMaxBlock)
    throw std::runtime_error("net file transfer file block size is too big! MAX SIZE=" +
                             std::to_string(kMaxBlock));
  bytes_done_ = 0;
}

CBytebargeTransferPolicyImpl::~CBytebargeTransferPolicyImpl() = default;

std::string CBytebargeTransferPolicyImpl::translate(const std::string& text) {
  return locale_ ? locale_->locale_get_text(text) : text;
}

void CBytebargeTransferPolicyImpl::load_break_point(const std::shared_ptr<CBuf>& bytes) {
  break_point_ = std::make_shared<CResumeFromBreakPointFile>(global_, bytes ? bytes->cbuf_data() : nullptr,
                                                             bytes ? bytes->cbuf_size() : 0);
}

void CBytebargeTransferPolicyImpl::set_file_obj_path(const std::wstring& path) {
  file_obj_path_ = path;
  cache_path_ = path + vorn::from_utf8(cache_suffix_);
  break_point_path_ = path + vorn::from_utf8(break_point_suffix_);
}

void CBytebargeTransferPolicyImpl::set_result_code(std::uint32_t code) {
  if (op_ != NFT_OP_TRANSFER_RESULT)
    throw std::runtime_error(translate("transfer result code is NOT valid now."));
  result_code_ = code;
}

std::uint32_t CBytebargeTransferPolicyImpl::get_result_code() {
  if (op_ != NFT_OP_TRANSFER_RESULT)
    throw std::runtime_error(translate("transfer result code is NOT valid now."));
  return result_code_;
}

void CBytebargeTransferPolicyImpl::set_file_size(std::uint64_t size) {
  file_size_ = size;
  if (size != 0) last_offset_ = size - 1;
  if (!resume_mode_) expected_bytes_ = size;
}

BeneathDir CBytebargeTransferPolicyImpl::beneath() const {
  std::lock_guard<std::mutex> lock(beneath_mutex_);
  if (!beneath_ || beneath_of_ != local_dir_) {
    beneath_.emplace(vorn::to_utf8(local_dir_));
    beneath_of_ = local_dir_;
  }
  return *beneath_;
}

// One made by anyone else is never written into: its owner could change
// what arrives before it is renamed into place.
// Made only when it is not there; its mode set only when it differs.
void CBytebargeTransferPolicyImpl::prepare_partial_dir(const BeneathDir& dir) const {
  UniqueFd fd(-1);
  try {
    fd = dir.open_file(vorn::kPartialDirName, O_RDONLY | O_DIRECTORY | O_NONBLOCK, false);
  } catch (const std::exception&) {
    dir.create_dirs(vorn::kPartialDirName);
    fd = dir.open_file(vorn::kPartialDirName, O_RDONLY | O_DIRECTORY | O_NONBLOCK, false);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error(std::string("partial-files directory is not the product's own,path=") +
                             vorn::kPartialDirName);
  if ((st.st_mode & 07777) != vorn::kPartialDirMode && ::fchmod(fd.get(), vorn::kPartialDirMode) != 0)
    throw std::runtime_error(std::string("set attributes failed,path=") + vorn::kPartialDirName);
}

void CBytebargeTransferPolicyImpl::mark_done_locally() {
  done_locally_ = true;
  if (is_receiver_ && !local_dir_.empty() && !rel_path_.empty()) {
    auto dir = beneath();
    dir.remove(cache_rel());
    dir.remove(break_point_rel());
  }
}

std::string CBytebargeTransferPolicyImpl::describe_request() {
  std::string t = op_label(op_);
  t += " [transfer id]=" + id_text(transfer_id_);
  if (op_ == NFT_OP_ADD_FILE) {
    std::string hash;
    {
      std::lock_guard<std::mutex> lock(hash_text_mutex_);
      hash = file_hash_;
    }
    if (!hash.empty()) t += " [hash-" + crypto_->crypto_hash_alg_name(hash_alg_) + "]=" + hash;
    t += " [file object size]=" + std::to_string(file_size_) + "(Bytes)";
  }
  t += " [file obj]=" + vorn::to_utf8(file_obj_path_);
  if (op_ == NFT_OP_RENAME_DIR || op_ == NFT_OP_FILE_RENAME)
    t += " [new file obj]=" + vorn::to_utf8(new_file_obj_path_);
  return t;
}

std::string CBytebargeTransferPolicyImpl::describe_file() {
  std::string t = " [peer policy name]=" + peer_plc_name_ + " " + describe_request() +
                  " [transfered bytes]=" + std::to_string(bytes_done_.load());
  bool with_times = op_ == 1 || op_ == 4 || op_ == 5;
  auto time_text = [this](std::uint64_t ticks) {
    return utility_->util_time_text(ticks > kEpochTicks ? (ticks - kEpochTicks) / 10000000 : 0);
  };
  if ((with_times || op_ == 6) && time_given(file_create_time_))
    t += " [file create time]=" + time_text(file_create_time_);
  if ((with_times || op_ == 7) && time_given(file_modify_time_))
    t += " [file modify time]=" + time_text(file_modify_time_);
  if ((with_times || op_ == 8) && file_attributes_ != 0xFFFFFFFF)
    t += " [file attribute]=" + utility_->util_u32_to_text(file_attributes_, 1);
  return t;
}

const std::string& CBytebargeTransferPolicyImpl::peer_text() {
  if (peer_text_cache_.empty()) {
    if (!peer_connection_) throw std::runtime_error("Net interface not init-2!");
    peer_text_cache_ = peer_connection_->net_link_describe();
  }
  return peer_text_cache_;
}

std::string CBytebargeTransferPolicyImpl::progress_text() {
  if (is_receiver_) {
    auto bp = break_point_;
    return bp ? bp->progress_text() : "Unknown";
  }
  return progress_percent(bytes_done_, file_size_) + "(For Reference Only)";
}

void CBytebargeTransferPolicyImpl::log_line(bool error, const std::string& text) {
  // A step's line is made only for a log that keeps it.
  if (!error && !log_->log_wants(vorn::log_level::INFO)) return;
  std::string line = peer_text() + text + "[File size]=" + std::to_string(file_size_) +
                     " [File]=" + vorn::to_utf8(file_obj_path_);
  if (error)
    log_->log_critical(BYTEBARGE, line);
  else
    log_->log_info(BYTEBARGE, line);
}

const std::string& CBytebargeTransferPolicyImpl::get_rate_text() {
  if (!rate_fixed_) {
    rate_text_ = rate_text(bytes_done_, rate_timer_->stopwatch_elapsed_us());
    rate_fixed_ = true;
  }
  return rate_text_;
}

void CBytebargeTransferPolicyImpl::open_file(bool for_write) {
  UniqueFd fd(-1);
  std::string failure;
  if (for_write) {
    try {
      auto dir = beneath();
      // The cache file the accept made, as it is; made again only when it
      // has gone. Its directory must still be the product's own.
      prepare_partial_dir(dir);
      try {
        fd = dir.open_file(cache_rel(), O_RDWR, false);
      } catch (const std::exception&) {
        fd = dir.open_file(cache_rel(), O_RDWR | O_CREAT, true);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    // Without blocking: only a regular file is sent, never a FIFO or a device.
    fd = UniqueFd(::open(vorn::to_utf8(file_obj_path_).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
      failure = std::strerror(errno);
    } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      failure = "not a regular file";
      fd = UniqueFd(-1);
    }
  }
  if (fd.get() < 0)
    throw std::runtime_error("File open failed-1,error(may be,not sure)=" + failure +
                             ",file=" + vorn::to_utf8(file_obj_path_));
  file_stream_ = std::move(fd);
  rate_timer_->stopwatch_restart();
  // A loaded break point means bytes of an earlier receive are in the file already.
  const bool fresh = !resume_mode_ || !break_point_;
  if (for_write && is_receiver_ && fresh && bytes_done_ == 0 && check_hash_ && hash_check_enabled_ &&
      (hash_later_ || !file_hash_.empty())) {
    std::lock_guard<std::mutex> hash_lock(hash_mutex_);
    running_hash_ = RunningHash::make(crypto_->crypto_hash_alg_name(hash_alg_));
    hashed_upto_ = 0;
    early_blocks_.clear();
  }
  if (for_write && is_receiver_ && resume_mode_ && !break_point_) {
    auto bp = std::make_shared<CResumeFromBreakPointFile>(global_, file_size_);
    bp->set_transfer_id(transfer_id_);
    bp->keep_hash_text(file_hash_);
    bp->set_hash_alg(hash_alg_);
    break_point_ = bp;
  }
}

std::shared_ptr<RawBuf> CBytebargeTransferPolicyImpl::read_block(std::uint64_t offset, std::size_t headroom,
                                                                vorn::RawBufPool& pool) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (aborted_) throw std::runtime_error("Abort Transfer Task-1!");
  activity_timer_->stopwatch_restart();
  started_ = true;
  if (file_stream_.get() < 0) open_file(false);
  if (offset > last_offset_)
    throw std::runtime_error("Bad start offset=" + std::to_string(offset) + ",it must no bigger than " +
                             std::to_string(last_offset_));
  // Filled by the read at once: no zeroing first.
  auto bytes = pool.take(headroom + block_size_);
  std::uint8_t* to = bytes->cbuf_data() + headroom;
  std::size_t got = 0;
  while (got < block_size_) {
    ssize_t n = ::pread(file_stream_.get(), to + got, block_size_ - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) throw std::runtime_error("Read content failed-1");
  bytes->shrink(headroom + got);
  bytes_done_ += got;
  return bytes;
}

// The blocks of a file are written by one thread at a time, in the order they
// come: a thread that finds another writing leaves its block in the queue
// and returns, and hashes it meanwhile (under hash_mutex_, in file order), so
// writing and hashing run side by side and no block waits for a lock behind
// the others. The thread that writes the last block ends the receive.
std::uint64_t CBytebargeTransferPolicyImpl::write_block(std::uint64_t offset, const CBufPtr& data,
                                                        bool& complete) {
  complete = false;
  bool hashing = false;
  bool writer = false;
  std::uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (aborted_) throw std::runtime_error("Abort Transfer Task-2!");
    if (completed_) return 0;
    if (offset > last_offset_)
      throw std::runtime_error("Bad start offset=" + std::to_string(offset) + ",it must no bigger than " +
                               std::to_string(last_offset_));
    size = data ? data->cbuf_size() : 0;
    // A block must carry bytes, fit in one block and stay inside the file.
    if (size == 0 || size > block_size_ || size > file_size_ - offset)
      throw std::runtime_error("Bad block size=" + std::to_string(size) + ",offset=" +
                               std::to_string(offset) + ",file size=" + std::to_string(file_size_));
    if (file_stream_.get() < 0) open_file(true);
    activity_timer_->stopwatch_restart();
    {
      // Counted before the block can be written: the thread that writes the
      // last block waits for this one's hashing.
      std::lock_guard<std::mutex> hash_lock(hash_mutex_);
      hashing = running_hash_ != nullptr;
      if (hashing) ++unhashed_blocks_;
    }
    to_write_.emplace_back(offset, data);
    writer = !writing_;
    writing_ = true;
  }
  if (hashing) feed_running_hash(offset, data);
  std::uint64_t at = offset + size;
  if (writer) complete = write_queued(at);
  if (complete) {
    finish_running_hash();
    // A hash still to come: its arrival checks the file.
    if (!ready_to_check()) {
      complete = false;
      return at;
    }
    check_cache_hash();
  }
  return at;
}

bool CBytebargeTransferPolicyImpl::ready_to_check() {
  std::lock_guard<std::mutex> lock(hash_mutex_);
  if (!hash_later_ || late_hash_came_ || !(check_hash_ && hash_check_enabled_)) return true;
  written_waiting_ = true;
  return false;
}

bool CBytebargeTransferPolicyImpl::give_late_hash(const std::string& hash) {
  std::lock_guard<std::mutex> io_lock(io_mutex_);
  std::lock_guard<std::mutex> lock(hash_mutex_);
  if (!hash_later_ || late_hash_came_) return false;
  late_hash_came_ = true;
  {
    std::lock_guard<std::mutex> text_lock(hash_text_mutex_);
    file_hash_ = hash.empty() ? std::string(kHashLaterStandIn) : hash;
  }
  // Saved with the break point from now on: a later request can resume.
  if (break_point_) break_point_->keep_hash_text(file_hash_);
  return written_waiting_;
}

bool CBytebargeTransferPolicyImpl::write_queued(std::uint64_t& at) {
  struct Done {
    CBytebargeTransferPolicyImpl* t;
    bool ended = false;
    // Leaving on a failure: the blocks left are dropped with the task.
    ~Done() {
      if (ended) return;
      std::lock_guard<std::mutex> lock(t->io_mutex_);
      t->to_write_.clear();
      t->writing_ = false;
    }
  } done{this};
  for (;;) {
    std::pair<std::uint64_t, CBufPtr> next;
    UniqueFd fd(-1);
    {
      std::lock_guard<std::mutex> lock(io_mutex_);
      if (to_write_.empty() || aborted_ || completed_ || file_stream_.get() < 0) {
        to_write_.clear();
        writing_ = false;
        done.ended = true;
        return false;
      }
      next = std::move(to_write_.front());
      to_write_.pop_front();
      // A descriptor of its own: the file may be closed (a cancel) while
      // this thread writes outside the lock.
      fd = UniqueFd(::fcntl(file_stream_.get(), F_DUPFD_CLOEXEC, 0));
      if (fd.get() < 0)
        throw WriteFailure("File write failed-1,write bytes=0,error=" + std::string(std::strerror(errno)) +
                           ",file=" + vorn::to_utf8(file_obj_path_));
    }
    const std::uint64_t offset = next.first;
    const std::uint8_t* bytes = next.second->cbuf_data();
    const std::size_t size = next.second->cbuf_size();
    std::size_t put = 0;
    int write_errno = 0;
    while (put < size) {
      ssize_t n = ::pwrite(fd.get(), bytes + put, std::min(kWritePiece, size - put),
                           static_cast<off_t>(offset + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : ENOSPC;
        break;
      }
      put += static_cast<std::size_t>(n);
    }
    // Only bytes that are on disk count as received: a failed write ends the
    // task, which the caller fails.
    if (put != size)
      throw WriteFailure("File write failed-1,write bytes=" + std::to_string(put) + ",error=" +
                         std::strerror(write_errno) + ",file=" + vorn::to_utf8(file_obj_path_));
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (aborted_ || completed_) continue;  // ended meanwhile: the loop leaves
    if (break_point_) break_point_->update_blocks(offset, size);
    bytes_done_ += size;
    if (break_point_ && flush_timer_->stopwatch_elapsed_ms() >= flush_interval_) {
      save_break_point();
      flush_timer_->stopwatch_restart();
    }
    at = offset + size;
    if (is_complete()) {
      finish_receive_locked();
      to_write_.clear();
      writing_ = false;
      done.ended = true;
      return true;
    }
  }
}

void CBytebargeTransferPolicyImpl::finish_running_hash() {
  std::unique_lock<std::mutex> lock(hash_mutex_);
  // The blocks written before the last one are hashed on their own threads.
  hashed_.wait(lock, [this] { return unhashed_blocks_ == 0; });
  if (running_hash_ && hashed_upto_ == file_size_) {
    auto digest = running_hash_->finish();
    received_hash_ = crypto_->crypto_hash_bytes_to_text(digest.data(), digest.size());
  }
  running_hash_.reset();
  early_blocks_.clear();
}

void CBytebargeTransferPolicyImpl::feed_running_hash(std::uint64_t offset, const CBufPtr& data) {
  std::lock_guard<std::mutex> lock(hash_mutex_);
  struct Counted {
    CBytebargeTransferPolicyImpl* t;
    ~Counted() {
      if (--t->unhashed_blocks_ == 0) t->hashed_.notify_all();
    }
  } counted{this};
  if (!running_hash_) return;
  // Enough for the blocks of one file that the receiving threads can hold at once.
  constexpr std::size_t kMostEarly = 64;
  // A block over bytes hashed or held already would make the hash differ
  // from the file: the file is read again instead.
  auto overlaps = [&] {
    if (offset < hashed_upto_) return true;
    auto next = early_blocks_.lower_bound(offset);
    if (next != early_blocks_.end() && next->first < offset + data->cbuf_size()) return true;
    if (next == early_blocks_.begin()) return false;
    auto before = std::prev(next);
    return before->first + before->second->cbuf_size() > offset;
  };
  if (overlaps() || early_blocks_.size() >= kMostEarly) {
    running_hash_.reset();
    early_blocks_.clear();
    return;
  }
  early_blocks_.emplace(offset, data);
  for (auto it = early_blocks_.begin(); it != early_blocks_.end() && it->first == hashed_upto_;
       it = early_blocks_.erase(it)) {
    running_hash_->update(it->second->cbuf_data(), it->second->cbuf_size());
    hashed_upto_ += it->second->cbuf_size();
  }
}

bool CBytebargeTransferPolicyImpl::is_complete() {
  if (resume_mode_) {
    if (!break_point_) throw std::runtime_error("RFBP file NOT load.");
    return break_point_->done_blocks() == break_point_->get_block_count();
  }
  if (bytes_done_ > expected_bytes_) throw std::runtime_error("data size logic incorrect-2.");
  return bytes_done_ == expected_bytes_;
}

void CBytebargeTransferPolicyImpl::save_break_point() {
  if (break_point_stream_.get() < 0) {
    try {
      auto dir = beneath();
      prepare_partial_dir(dir);
      break_point_stream_ = dir.open_file(break_point_rel(), O_RDWR | O_CREAT, true);
      break_point_on_disk_ = true;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("[rfbpf,frfctd]File open failed-1,error(may be,not sure)=") +
                               e.what() + ",file=" + vorn::to_utf8(break_point_path_));
    }
  }
  auto data = break_point_->get_data();
  std::size_t put = 0;
  while (put < data->cbuf_size()) {
    ssize_t n = ::pwrite(break_point_stream_.get(), data->cbuf_data() + put, data->cbuf_size() - put,
                         static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error("[rfbpf,frfctd]File write failed,file=" + vorn::to_utf8(break_point_path_));
    put += static_cast<std::size_t>(n);
  }
}

void CBytebargeTransferPolicyImpl::close_streams() {
  file_stream_ = UniqueFd(-1);
  break_point_stream_ = UniqueFd(-1);
}

// The hash check runs outside io_mutex, in the caller.
void CBytebargeTransferPolicyImpl::finish_receive_locked() {
  if (!is_receiver_) return;
  completed_ = true;
  get_rate_text();
  close_streams();
  break_point_.reset();
}

void CBytebargeTransferPolicyImpl::finish_receive(bool defer_hash_check) {
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    finish_receive_locked();
  }
  finish_running_hash();
  if (!defer_hash_check) check_cache_hash();
}

void CBytebargeTransferPolicyImpl::finish_whole(const CBufPtr& data, std::function<void()> place) {
  bytes_done_ = data->cbuf_size();
  place_ = std::move(place);
  if (check_hash_ && hash_check_enabled_ && !file_hash_.empty()) {
    std::string text = crypto_->crypto_hash_data(data->cbuf_data(), data->cbuf_size(), hash_alg_);
    std::lock_guard<std::mutex> lock(hash_mutex_);
    received_hash_ = std::move(text);
  }
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    completed_ = true;
    get_rate_text();
  }
  whole_ = true;
  check_cache_hash();
}

void CBytebargeTransferPolicyImpl::check_cache_hash() {
  if (!is_receiver_) return;
  auto dir = beneath();
  // The accept removed any break-point file left over: only one this receive
  // saved or resumed from is there.
  if (!(check_hash_ && hash_check_enabled_ && !file_hash_.empty())) {
    place_ ? place_() : dir.replace(cache_rel(), rel_path_);
    if (break_point_on_disk_) dir.remove(break_point_rel());
    return;
  }
  hash_checking_ = true;
  struct Clear {
    CBytebargeTransferPolicyImpl* t;
    ~Clear() {
      t->activity_timer_->stopwatch_restart();
      t->hash_checking_ = false;
    }
  } clear{this};
  try {
    log_line(false, translate("[OK,File data receive complete.Now calculate cache file hash again...]"));
    std::string real;
    {
      std::lock_guard<std::mutex> lock(hash_mutex_);
      real = std::move(received_hash_);
      received_hash_.clear();
    }
    if (real.empty()) {
      // Hash the very file opened beneath the directory, not a path that
      // could be swapped in the meantime.
      auto fd = dir.open_file(cache_rel(), O_RDONLY | O_NONBLOCK, false);
      real = crypto_->crypto_hash_fd(fd.get(), hash_alg_);
    }
    if (utility_->util_iequals(real, file_hash_)) {
      for (int attempt = 1;; ++attempt) {
        std::string failure;
        try {
          place_ ? place_() : dir.replace(cache_rel(), rel_path_);
          if (break_point_on_disk_) dir.remove(break_point_rel());
          log_line(false, translate("[OK,Cache file hash checking passed]"));
          break;
        } catch (...) {
          failure = vorn::current_exception_text("nftpi,chat,mfo");
        }
        log_->log_error(BYTEBARGE, failure);
        if (attempt >= 5) throw std::runtime_error(failure);
        utility_->util_clock()->sleep_for(std::chrono::seconds(1));
      }
    } else {
      log_line(true, translate("[Error! Cache file hash checking NOT passed] Expected=") + file_hash_ +
                         ",but real(cache file)=" + real);
      dir.remove(cache_rel());
      dir.remove(break_point_rel());
      std::lock_guard<std::mutex> lock(result_mutex_);
      hash_failed_ = true;
    }
  } catch (...) {
    std::string text = vorn::current_exception_text("nftpi,chat", vorn::PceStyle::info_only);
    log_->log_error(BYTEBARGE, text);
    throw std::runtime_error(text);
  }
}

void CBytebargeTransferPolicyImpl::cancel(bool close_files) {
  aborted_ = true;
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (!is_receiver_) {
    file_stream_ = UniqueFd(-1);
    return;
  }
  if (!close_files) return;
  file_stream_ = UniqueFd(-1);
  if (break_point_ && !completed_) {
    try {
      save_break_point();
    } catch (const std::exception& e) {
      log_->log_error(BYTEBARGE, e.what());
    }
  }
  break_point_stream_ = UniqueFd(-1);
}

void CBytebargeTransferPolicyImpl::signal_result(bool ok) {
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    result_arrived_ = true;
    result_ok_ = hash_failed_ ? false : ok;
  }
  result_cond_.notify_all();
}

bool CBytebargeTransferPolicyImpl::wait_result() {
  std::unique_lock<std::mutex> lock(result_mutex_);
  if (!result_arrived_) {
    auto clock = utility_->util_clock();
    bool arrived = clock->wait_for(result_cond_, lock, std::chrono::seconds(result_wait_s_),
                                   [this] { return result_arrived_; });
    if (!arrived) throw std::runtime_error("[nftpi,wr]wait result time out");
  }
  return result_ok_;
}

void CBytebargeTransferPolicyImpl::prepare_redo() {
  if (is_receiver_) throw std::runtime_error("[NFTPI,prd]Can NOT trigger here.");
  aborted_ = false;
  started_ = false;
}

bool CBytebargeTransferPolicyImpl::claim_done_notice() {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  if (done_noticed_) return false;
  done_noticed_ = true;
  return true;
}

CBufPtr CBytebargeTransferPolicyImpl::break_point_data() {
  auto bp = break_point_;
  return bp ? bp->get_data() : nullptr;
}

}  // namespace vorn::bytebarge
