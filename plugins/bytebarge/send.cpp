// The sending side: the sending thread, the pool job and one task's send.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "manager.h"
#include "raw_buf.h"
#include "running_hash.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

CBytebargeTransferMgmtImpl::Slot CBytebargeTransferMgmtImpl::take_slot(bool wait) {
  auto in_flight = in_flight_;
  {
    vorn::Lock lock(in_flight->mutex);
    while (wait && !in_flight->stopping && in_flight->count >= most_in_flight_)
      in_flight->changed.wait(in_flight->mutex);
    if (in_flight->stopping || in_flight->count >= most_in_flight_) return nullptr;
    ++in_flight->count;
  }
  // Given back when the last holder lets go, on whichever thread that is.
  return Slot(static_cast<void*>(in_flight.get()), [in_flight](void*) {
    {
      vorn::Lock lock(in_flight->mutex);
      --in_flight->count;
    }
    in_flight->changed.notify_all();
  });
}

void CBytebargeTransferMgmtImpl::run_sending_thread() {
  for (;;) {
    TaskPtr task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    room_cv_.notify_one();
    try {
      if (!task) throw std::runtime_error("[nftmi,tetm] empty data detected!");
      Slot slot = take_slot(true);
      if (!slot) return;
      post_transfer_job(task, slot);
    } catch (...) {
      log_->log_critical(BYTEBARGE, vorn::current_exception_text("nftmi,tetm"));
    }
  }
}

void CBytebargeTransferMgmtImpl::post_transfer_job(const TaskPtr& task, const Slot& slot) {
  std::weak_ptr<CBytebargeTransferMgmtImpl> weak = shared_from_this();
  pool_->submit(std::make_shared<std::function<void()>>([weak, task, slot] {
    if (auto self = weak.lock()) self->run_transfer_job(task, slot);
  }));
}

void CBytebargeTransferMgmtImpl::run_transfer_job(const TaskPtr& task, const Slot& slot) {
  try {
    insert_task(task);
    execute_transfer(task, slot);
  } catch (...) {
    log_->log_critical(BYTEBARGE, vorn::current_exception_text("NFTMI,TPET"));
  }
}

void CBytebargeTransferMgmtImpl::end_transfer_job(const TaskPtr& task, bool ok) {
  try {
    if (!ok)
      finish_task(task, false, true, true);
    else if (task->is_done_locally())
      finish_task(task, true, true, true);
  } catch (...) {
    log_->log_critical(BYTEBARGE, vorn::current_exception_text("NFTMI,TPET"));
  }
}

void CBytebargeTransferMgmtImpl::execute_transfer(const TaskPtr& task, const Slot& slot) {
  std::string error;
  std::uint32_t op_sent = task->get_op();
  try {
    auto link = task->get_peer_connection();
    if (!link) throw std::runtime_error("Net interface not init-2!");
    const std::wstring& path = task->get_file_obj_path();
    TransferMessage m;
    // Sent whole from the bytes given with it (see set_file_content).
    const bool given = task->file_content() != nullptr;
    if (op_sent == NFT_OP_ADD_FILE && peer_takes_inline(link)) m.inline_block = read_inline_block(task, path);
    const bool whole_as_given = given && !m.inline_block.empty();
    task->set_file_content(nullptr);  // a file that goes in blocks is read as it goes
    if (!m.inline_block.empty()) {
      m.file_size = task->get_file_size();
    } else if (op_sent == NFT_OP_ADD_FILE) {
      struct stat st {};
      if (::stat(vorn::to_utf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (st.st_size == 0) {
          op_sent = NFT_OP_ADD_EMPTY_FILE;
        } else {
          task->set_file_size(static_cast<std::uint64_t>(st.st_size));
          m.file_size = static_cast<std::uint64_t>(st.st_size);
          if (task->check_hash() && settings_.use_file_hash && task->get_file_hash().empty()) {
            // A large file's hash is worked out while its blocks go, where the peer takes it after them.
            if (m.file_size >= kHashLaterFrom && peer_takes_hash_later(link) && start_late_hash(task)) {
              log_task_line(task, translate("[Calculating File Hash While Sending]"), false);
            } else {
              log_task_line(task, translate("[Prepare,Calculating File Hash...]"), false);
              task->set_file_hash(hash_file(path, m.file_size, task->get_hash_algorithm()));
            }
          } else {
            log_task_line(task, translate("[Skip Calculating File Hash.]"), false);
          }
        }
      }
    }
    m.op = op_sent;
    m.attributes = task->get_file_attributes();
    m.transfer_id = task->get_transfer_id();
    m.create_time = task->get_file_create_time();
    m.modify_time = task->get_file_modify_time();
    m.hash_alg = task->get_hash_algorithm();
    m.sender_is_windows = utility_->util_is_windows();
    m.policy_name = task->get_peer_plc_name();
    if (auto a = task->get_attached_data())
      m.attached.assign(a->cbuf_data(), a->cbuf_data() + a->cbuf_size());
    m.rel_path = task->get_rel_path();
    m.new_rel_path = task->new_rel_path();
    m.file_hash = task->get_file_hash();
    m.hash_later = op_sent == NFT_OP_ADD_FILE && task->hash_later() && task->get_file_hash().empty();
    auto msg = std::make_shared<CVectorBuf>(encode_transfer_message(m));
    log_task_line(task, translate("[Start-Send]"), false);
    if (op_sent != NFT_OP_ADD_FILE) {
      link->net_link_send(NFT_CMD_REQUEST, msg, false);
    } else {
      log_task_line(task, translate("[Ask and Wait Response...]"), false);
      // The answer comes on net's thread: the rest of the work goes to the pool.
      std::weak_ptr<CBytebargeTransferMgmtImpl> weak = shared_from_this();
      link->net_link_request_async(
          NFT_CMD_REQUEST, msg, 0,
          [weak, task, slot, whole_as_given](const CBufPtr& answer, const std::string& failure) {
            auto self = weak.lock();
            if (!self) return;
            // An answer that ends a file sent whole from its given bytes is
            // taken here: nothing of that end waits on the link, and a pool
            // thread's wake-up for it costs more than the end itself.
            if (whole_as_given && failure.empty() && answer_ends(*task, answer)) {
              self->complete_transfer(task, answer, failure);
              return;
            }
            try {
              self->pool_->submit(std::make_shared<std::function<void()>>([weak, task, slot, answer, failure] {
                if (auto me = weak.lock()) me->complete_transfer(task, answer, failure);
              }));
            } catch (...) {
              // The pool has stopped: the manager is going away.
              self->log_->log_critical(BYTEBARGE, vorn::current_exception_text("nftmi,ett"));
            }
          });
      return;
    }
  } catch (...) {
    error = vorn::current_exception_text("nftmi,ett");
  }
  log_summary(task, false, op_sent == NFT_OP_ADD_FILE, error);
  end_transfer_job(task, error.empty());
}

// Whether the answer ends the transfer with nothing more sent on the link.
bool CBytebargeTransferMgmtImpl::answer_ends(CBytebargeTransferPolicyImpl& task, const CBufPtr& answer) {
  if (!answer || answer->cbuf_size() == 0 || task.hash_later()) return false;
  try {
    const std::uint32_t code = decode_reply(answer->cbuf_data(), answer->cbuf_size()).code;
    return code == NFT_REPLY_OK || code == NFT_REPLY_ALREADY_EXISTS;
  } catch (const std::exception&) {
    return false;  // the pool says why
  }
}

bool CBytebargeTransferMgmtImpl::peer_takes_hash_later(const CNetLinkPtr& link) {
  std::lock_guard<std::mutex> lock(without_inline_mutex_);
  return !without_hash_later_.count(link->net_link_identity());
}

bool CBytebargeTransferMgmtImpl::start_late_hash(const TaskPtr& task) {
  const std::wstring path = task->get_file_obj_path();
  const std::uint64_t size = task->get_file_size();
  const std::uint32_t alg = task->get_hash_algorithm();
  // Without the manager: it may go meanwhile, and never ends on this thread.
  try {
    task->set_late_hash(std::async(std::launch::async, [crypto = crypto_, pool = blocks_,
                                                        block = std::size_t(settings_.block_size), path, size, alg] {
                          return hash_file_with(crypto, pool, block, path, size, alg);
                        }).share());
  } catch (const std::system_error&) {
    return false;  // no thread for it: the hash first, as ever
  }
  task->set_hash_later(true);
  return true;
}

std::string CBytebargeTransferMgmtImpl::take_late_hash(const TaskPtr& task) {
  if (!task->late_hash().valid()) return task->get_file_hash();
  std::string hash = task->late_hash().get();
  task->set_late_hash({});
  task->set_file_hash(hash);
  task->set_hash_later(false);
  return hash;
}

// The receiver took the stand-in for the hash (an older one, which may have
// made ready for the data: it is cancelled) or wanted the hash first. The
// request goes again with the hash, under a new id, and the link's next
// files go so from the start.
void CBytebargeTransferMgmtImpl::ask_again_hash_first(const TaskPtr& task, std::uint32_t code,
                                                      std::uint64_t receive_id) {
  auto link = task->get_peer_connection();
  if (code == NFT_REPLY_SEND_ALL || code == NFT_REPLY_NEED_HASH) {
    std::lock_guard<std::mutex> lock(without_inline_mutex_);
    without_hash_later_.insert(link->net_link_identity());
  }
  if (code == NFT_REPLY_SEND_ALL || code == NFT_REPLY_RESUME)
    link->net_link_send(
        NFT_CMD_CONTROL,
        std::make_shared<CVectorBuf>(encode_control_message(NFT_OP_CANCEL_TRANSFER, receive_id, 0)), false);
  take_late_hash(task);
  log_task_line(task, translate("[Peer wants the file hash first,asking again]"), false);
  finish_task(task, false, true, false);
  task->set_transfer_id(utility_->util_random_u64());
  task->prepare_redo();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(task);
  }
  queue_cv_.notify_one();
}

bool CBytebargeTransferMgmtImpl::peer_takes_inline(const CNetLinkPtr& link) {
  std::lock_guard<std::mutex> lock(without_inline_mutex_);
  return !without_inline_.count(link->net_link_identity());
}

void CBytebargeTransferMgmtImpl::note_peer_without_inline(const CNetLinkPtr& link) {
  if (!link) return;
  std::lock_guard<std::mutex> lock(without_inline_mutex_);
  without_inline_.insert(link->net_link_identity());
}

// One read of a small file serves its hash and its data: the request carries
// both, and the receiver answers once it has the file in place.
std::vector<std::uint8_t> CBytebargeTransferMgmtImpl::read_inline_block(const TaskPtr& task,
                                                                       const std::wstring& path) {
  const std::uint64_t most = std::min<std::uint64_t>(kInlineMost, task->block_size());
  CBufPtr raw = read_small_file(task, path, most);
  if (!raw) return {};
  const std::size_t size = raw->cbuf_size();
  task->set_file_size(size);
  if (task->check_hash() && settings_.use_file_hash && task->get_file_hash().empty())
    task->set_file_hash(crypto_->crypto_hash_data(raw->cbuf_data(), size, task->get_hash_algorithm()));
  std::uint32_t kind = NFT_CODEC_STORED;
  CBufPtr payload = encode_block(raw, block_codec(task->get_peer_connection()), kind);
  BlockHeader h;
  h.transfer_id = task->get_transfer_id();
  h.offset = 0;
  h.raw_length = size;
  h.codec = kind;
  h.payload_length = static_cast<std::uint32_t>(payload->cbuf_size());
  std::vector<std::uint8_t> block(kBlockHeader + h.payload_length);
  write_block_header(block.data(), h);
  std::memcpy(block.data() + kBlockHeader, payload->cbuf_data(), h.payload_length);
  task->add_bytes_done(size);
  task->set_whole(true);
  return block;
}

// The content read where the hash was worked out, or else the file read now;
// null for a file that is empty, larger than most, or no regular file.
CBufPtr CBytebargeTransferMgmtImpl::read_small_file(const TaskPtr& task, const std::wstring& path,
                                                    std::uint64_t most) {
  if (CBufPtr content = task->file_content()) {
    // Read once: its bytes are what the hash was taken of.
    task->set_file_content(nullptr);
    if (content->cbuf_size() != 0 && content->cbuf_size() <= most) return content;
    return nullptr;
  }
  // Without blocking: only a regular file is sent, never a FIFO or a device.
  UniqueFd fd(::open(vorn::to_utf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      static_cast<std::uint64_t>(st.st_size) > most)
    return nullptr;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size: a file that grew meanwhile goes in blocks.
  auto raw = std::make_shared<RawBuf>(size + 1);
  std::size_t got = 0;
  while (got <= size) {
    const ssize_t n = ::read(fd.get(), raw->cbuf_data() + got, size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return nullptr;
  raw->shrink(size);
  return raw;
}

// A large file is read on a thread of its own while this one hashes what was
// read: the copy out of the page cache overlaps the digest. A small file, or
// an algorithm OpenSSL does not know by the crypto plug-in's name for it, is
// hashed by the crypto plug-in.
std::string CBytebargeTransferMgmtImpl::hash_file(const std::wstring& path, std::uint64_t size,
                                                  std::uint32_t alg) {
  return hash_file_with(crypto_, blocks_, settings_.block_size, path, size, alg);
}

std::string CBytebargeTransferMgmtImpl::hash_file_with(const std::shared_ptr<CCrypto>& crypto,
                                                       const std::shared_ptr<vorn::RawBufPool>& pool,
                                                       std::size_t block_size, const std::wstring& path,
                                                       std::uint64_t size, std::uint32_t alg) {
  constexpr std::uint64_t kReadApartFrom = 8u << 20;
  // Buffers the size of a block read for sending: they serve the blocks next.
  const std::size_t kChunk = std::max<std::size_t>(block_size, 64 * 1024);
  constexpr std::size_t kMostRead = 4;  // chunks read ahead of the digest
  std::unique_ptr<RunningHash> digest;
  if (size >= kReadApartFrom) digest = RunningHash::make(crypto->crypto_hash_alg_name(alg));
  UniqueFd fd(-1);
  if (digest) fd = UniqueFd(::open(vorn::to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return crypto->crypto_hash_file(path, alg);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<RawBuf>> read;
    bool ended = false, stop = false;
    int error = 0;
  } shared;
  std::thread reader([&shared, &fd, pool, kChunk] {
    int error = 0;
    try {
      for (bool more = true; more;) {
        auto chunk = pool->take(kBlockHeader + kChunk);
        std::size_t got = 0;
        while (got < kChunk) {
          const ssize_t n = ::read(fd.get(), chunk->cbuf_data() + got, kChunk - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) error = errno;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        more = got == kChunk && error == 0;
        chunk->shrink(got);
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.stop || shared.read.size() < kMostRead; });
        if (shared.stop) return;
        if (got) shared.read.push_back(std::move(chunk));
        shared.changed.notify_all();
      }
    } catch (const std::exception&) {
      error = error ? error : ENOMEM;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.ended = true;
    shared.error = error;
    shared.changed.notify_all();
  });
  std::string failure;
  try {
    for (;;) {
      std::shared_ptr<RawBuf> chunk;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.ended || !shared.read.empty(); });
        if (shared.read.empty()) {
          if (shared.error) failure = std::strerror(shared.error);
          break;
        }
        chunk = std::move(shared.read.front());
        shared.read.pop_front();
        shared.changed.notify_all();
      }
      digest->update(chunk->cbuf_data(), chunk->cbuf_size());
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stop = true;
    shared.changed.notify_all();
  }
  reader.join();
  // A read that failed is left to the crypto plug-in, which says why in its own words.
  if (!failure.empty()) return crypto->crypto_hash_file(path, alg);
  auto bytes = digest->finish();
  return crypto->crypto_hash_bytes_to_text(bytes.data(), bytes.size());
}

void CBytebargeTransferMgmtImpl::complete_transfer(const TaskPtr& task, const CBufPtr& answer,
                                                   const std::string& failure) {
  std::string error;
  try {
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!answer || answer->cbuf_size() == 0)
      throw std::runtime_error(translate("Peer did NOT answer our transfer request!"));
    Reply r = decode_reply(answer->cbuf_data(), answer->cbuf_size());
    if (auto link = task->get_peer_connection()) codecs_->note_peer_codecs(*link, r.codecs);
    if (task->hash_later() && r.code == NFT_REPLY_RESUME && !r.break_point.empty()) {
      // The receiver would resume against the hash its break point holds:
      // only a file with that hash goes on from there.
      CResumeFromBreakPointFile bp(global_, r.break_point.data(), r.break_point.size());
      if (!utility_->util_iequals(bp.get_hash_text(), take_late_hash(task))) {
        ask_again_hash_first(task, r.code, bp.get_transfer_id());
        return;
      }
    } else if (task->hash_later() && r.code != NFT_REPLY_SEND_HASH_LATER) {
      ask_again_hash_first(task, r.code, task->get_transfer_id());
      return;
    }
    switch (r.code) {
      case NFT_REPLY_OK:
        // Nothing follows from the receiver: the task is done here.
        task->mark_done_locally();
        break;
      case NFT_REPLY_ALREADY_EXISTS:
        task->mark_done_locally();
        break;
      case NFT_REPLY_SEND_ALL:
        if (task->whole()) {
          // A receiver that does not take a file whole with its request.
          note_peer_without_inline(task->get_peer_connection());
          task->set_whole(false);
        }
        log_task_line(task, translate("[Start Sending File Data]"), false);
        send_range(task, 0, task->get_file_size());
        break;
      case NFT_REPLY_SEND_HASH_LATER: {
        if (!task->hash_later()) throw std::runtime_error(translate("unknown result code:") + std::to_string(r.code));
        log_task_line(task, translate("[Start Sending File Data]"), false);
        auto link = task->get_peer_connection();
        // The hash goes as soon as it is worked out, between the blocks: a
        // receive cut off after it can resume.
        std::exception_ptr hash_failure, send_failure;
        auto send_hash = [&] {
          try {
            TransferMessage m;
            m.op = NFT_OP_FILE_HASH;
            m.transfer_id = task->get_transfer_id();
            m.hash_alg = task->get_hash_algorithm();
            m.file_hash = take_late_hash(task);
            link->net_link_send(NFT_CMD_CONTROL, std::make_shared<CVectorBuf>(encode_transfer_message(m)),
                                false);
          } catch (...) {
            hash_failure = std::current_exception();
          }
        };
        std::thread hash_sender;
        try {
          hash_sender = std::thread(send_hash);
        } catch (const std::system_error&) {
          // no thread for it: the hash follows the last block
        }
        try {
          send_range(task, 0, task->get_file_size());
        } catch (...) {
          send_failure = std::current_exception();
        }
        if (hash_sender.joinable())
          hash_sender.join();
        else
          send_hash();
        if (send_failure || hash_failure) {
          // The receiver drops what it has rather than wait for a hash that never comes.
          if (link && link->net_link_is_ready())
            link->net_link_send(
                NFT_CMD_CONTROL,
                std::make_shared<CVectorBuf>(
                    encode_control_message(NFT_OP_CANCEL_TRANSFER, task->get_transfer_id(), 0)),
                false);
          std::rethrow_exception(send_failure ? send_failure : hash_failure);
        }
        break;
      }
      case NFT_REPLY_RESUME:
        if (r.break_point.empty()) {
          log_task_line(task, translate("[Resume From Break Point,Start Sending File Data-2,Progress=0%]"),
                        false);
          send_range(task, 0, task->get_file_size());
        } else {
          CResumeFromBreakPointFile bp(global_, r.break_point.data(), r.break_point.size());
          if (bp.get_unit_size() != settings_.resume_unit)
            throw std::runtime_error(
                "RUS value NOT the same! Local RUS=" + std::to_string(settings_.resume_unit) +
                ",remote RUS=" + std::to_string(bp.get_unit_size()));
          if (bp.get_file_size() != task->get_file_size())
            throw std::runtime_error(
                "File size NOT the same! Local file size=" + std::to_string(task->get_file_size()) +
                ",remote file size=" + std::to_string(bp.get_file_size()));
          erase_task_id(task->get_transfer_id());
          task->set_transfer_id(bp.get_transfer_id());
          insert_task(task);
          log_task_line(task,
                        translate("[Resume From Break Point,Start Sending File Data-1,Progress=") +
                            bp.progress_text() + "]",
                        false);
          const std::uint64_t unit = bp.get_unit_size();
          const std::uint64_t count = bp.get_block_count();
          const std::uint8_t* c = bp.counters();
          for (std::uint64_t i = bp.cursor_index; i < count;) {
            if (c[i] != 0) {
              ++i;
              continue;
            }
            std::uint64_t j = i;
            while (j < count && c[j] == 0) ++j;
            std::uint64_t start = i * unit;
            std::uint64_t end = j < count ? j * unit : task->get_file_size();
            send_range(task, start, end - start);
            i = j;
          }
        }
        break;
      case NFT_REPLY_FAILED:
        throw std::runtime_error(translate("Operation failed(Remote trigger exception,e.g)"));
      case NFT_REPLY_ID_COLLISION:
        throw std::runtime_error(translate("Transmission ID collision"));
      case NFT_REPLY_NO_SPACE:
        throw std::runtime_error(translate("Peer do NOT have enough free space"));
      case NFT_REPLY_NEED_POLICY_NAME:
        throw std::runtime_error(translate("We MUST submit our policy name"));
      case NFT_REPLY_NEED_HASH:
        throw std::runtime_error(translate("We MUST submit file hash"));
      case NFT_REPLY_DENIED:
        throw std::runtime_error(translate("Peer Denied to handle our request"));
      case NFT_REPLY_NO_POLICY:
        throw std::runtime_error(translate("Peer no match policy to handle our request"));
      case NFT_REPLY_HASH_ALG_MISMATCH:
        throw std::runtime_error(translate("Peer HashDB hash algorithm NOT match our request"));
      case NFT_REPLY_NEED_SIGNATURE:
        throw std::runtime_error(translate("We MUST submit file signature"));
      case NFT_REPLY_CANCELLED:
        throw std::runtime_error(translate("Peer cancel transmission normally."));
      default:
        throw std::runtime_error(translate("unknown result code:") + std::to_string(r.code));
    }
  } catch (...) {
    error = vorn::current_exception_text("nftmi,ett");
  }
  log_summary(task, false, true, error);
  end_transfer_job(task, error.empty());
}

// The blocks of a range are read and packed on a few threads at once, while
// they still go on the link in order, one after the other: packing is what
// costs, and the receiver then seldom holds a block back. A small range is
// sent on the calling thread alone.
void CBytebargeTransferMgmtImpl::send_range(const TaskPtr& task, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) throw std::runtime_error("bad logic.");
  const std::uint64_t block = task->block_size();
  if (block == 0) throw std::runtime_error("bad logic.");
  const std::uint64_t count = (length + block - 1) / block;
  // After a block that went stored the next few go stored without a try:
  // the rest of a file that does not shrink seldom does.
  constexpr std::uint64_t kStoredWithoutTry = 15;
  constexpr std::uint64_t kHelpedFrom = 8u << 20;
  struct Shared {
    std::mutex mutex;
    std::condition_variable turn_changed;
    std::uint64_t next = 0;  // the next block to prepare
    std::uint64_t turn = 0;  // the next block to go on the link
    std::uint64_t stored_through = 0;  // blocks up to this one go without a try
    bool any_stored = false;
    std::exception_ptr failure;
  } shared;
  const CodecChoice::Plan plan = block_codec(task->get_peer_connection());
  auto work = [&] {
    for (;;) {
      std::uint64_t k;
      bool try_packing;
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.failure || shared.next >= count) return;
        k = shared.next++;
        try_packing = !(shared.any_stored && k <= shared.stored_through);
      }
      try {
        const std::uint64_t at = offset + k * block;
        write_progress_line(task, at);
        std::uint32_t kind = NFT_CODEC_STORED;
        auto msg = prepare_data_block(task, at, try_packing, plan, kind);
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (try_packing && kind == NFT_CODEC_STORED) {
          shared.stored_through = std::max(shared.stored_through, k + kStoredWithoutTry);
          shared.any_stored = true;
        }
        shared.turn_changed.wait(lock, [&] { return shared.failure || shared.turn == k; });
        if (shared.failure) return;
        lock.unlock();
        auto link = task->get_peer_connection();
        if (!link->net_link_is_ready()) throw std::runtime_error("Host connection lost!");
        link->net_link_send(NFT_CMD_DATA, msg, false);
        lock.lock();
        ++shared.turn;
        shared.turn_changed.notify_all();
      } catch (...) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.failure) shared.failure = std::current_exception();
        shared.turn_changed.notify_all();
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  if (length >= kHelpedFrom && count >= 4) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const std::uint64_t wanted = std::min<std::uint64_t>({3, cores - 1, count - 1});
    for (std::uint64_t i = 0; i < wanted; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (...) {
        break;  // fewer helpers, the same blocks
      }
    }
  }
  work();
  for (auto& t : helpers) t.join();
  if (shared.failure) std::rethrow_exception(shared.failure);
}

CBufPtr CBytebargeTransferMgmtImpl::prepare_data_block(const TaskPtr& task, std::uint64_t offset,
                                                       bool try_packing, const CodecChoice::Plan& plan,
                                                       std::uint32_t& kind) {
  // Read behind room for the block header: a block that goes stored is sent
  // from the buffer it was read into, which returns to the pool once sent.
  auto read = task->read_block(offset, kBlockHeader, *blocks_);
  auto raw = std::make_shared<SliceBuf>(read, kBlockHeader, read->cbuf_size() - kBlockHeader);
  kind = NFT_CODEC_STORED;
  CBufPtr payload = try_packing ? encode_block(raw, plan, kind) : raw;
  BlockHeader h;
  h.transfer_id = task->get_transfer_id();
  h.offset = offset;
  h.raw_length = raw->cbuf_size();
  h.codec = kind;
  h.payload_length = static_cast<std::uint32_t>(payload->cbuf_size());
  if (payload == raw) {
    write_block_header(read->cbuf_data(), h);
    return read;
  }
  auto msg = std::make_shared<RawBuf>(kBlockHeader + h.payload_length);
  write_block_header(msg->cbuf_data(), h);
  std::memcpy(msg->cbuf_data() + kBlockHeader, payload->cbuf_data(), h.payload_length);
  return msg;
}

}  // namespace vorn::bytebarge
