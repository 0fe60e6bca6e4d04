/*
 * Runs file transfers in both directions: it queues local submissions, answers the peer's requests
 * and results, and packs and unpacks blocks. An outgoing task goes straight to a job when nothing
 * is queued and a slot is free, and otherwise waits in queue_ for the sending thread. An incoming
 * one enters by on_transfer_request_msg, takes its data in on_append_data_msg and closes in
 * end_receive. Tasks of either direction end in finish_task. Separate mutexes guard the queue, the
 * task table and the request handler, and start() must follow construction for the threads to
 * exist.
 */
#include "manager.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "raw_buf.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

namespace {
// Under this, packing saves next to nothing for what starting it costs.
constexpr std::size_t kLeastPacked = 128;

// Whether bytes spread so evenly over the 256 values (above 7.6 bits a byte,
// counted one by one) that packing would not shrink them: images, archives,
// packed or random data. Text and markup stay far below.
bool looks_packed(const std::uint8_t* p, std::size_t n) {
  // Sums c * log2(n / c) over the byte values, the least number of bits an encoding byte by byte
  // could reach. An even spread over 65536 bytes gives 8 bits each, above 7.6, so true; two values
  // in equal parts give 1. Fewer than 195 bytes can never pass, as log2(194) is just below 7.6,
  // and an empty buffer gives false.
  std::uint32_t count[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++count[p[i]];
  double bits = 0;
  for (std::uint32_t c : count)
    if (c) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
  return bits > 7.6 * static_cast<double>(n);
}

CBufPtr make_buf(std::vector<std::uint8_t> bytes) {
  return std::make_shared<CVectorBuf>(std::move(bytes));
}
}  // namespace

CBytebargeTransferMgmtImpl::CBytebargeTransferMgmtImpl(const CGlobalClsPtr& registry) : global_(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad util init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
  crypto_ = vorn::required(registry->get_crypto(), "bad crypto init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
  compress_ = vorn::required(registry->get_compress(), "bad compress init!");
  settings_ = cfg_->cfg_get_transfer_cfg();
  codecs_ = std::make_unique<CodecChoice>(settings_);
  // The first term is widened so that the whole sum is made in 64 bits.
  send_expiry_ = std::uint64_t(settings_.clean_period_ms) + settings_.send_grace_1_ms +
                 settings_.send_grace_2_ms + settings_.receive_expiry_ms;
  if (settings_.resume_mode &&
      (settings_.resume_unit == 0 || settings_.block_size % settings_.resume_unit != 0))
    throw std::runtime_error("net file transfer resume unit must be non-zero and divide the block size");
  auto crew = vorn::required(registry->get_taskcrew(), "bad taskcrew init!");
  auto pool_cfg = std::make_shared<CPoolCfgImpl>("NFTM", settings_.pool_threads ? settings_.pool_threads : 1,
                                                 60000, settings_.queue_max, settings_.queue_wait_ms);
  pool_ = crew->create_pool(pool_cfg);
  // Eight jobs for each thread the pool may have: a maximum of 4 gives 32.
  most_in_flight_ = 8 * std::size_t(pool_cfg->pool_cfg_max_threads());
}

CBytebargeTransferMgmtImpl::~CBytebargeTransferMgmtImpl() {
  {
    // The flag is set under the mutex its waiters test it with; otherwise one could test it, miss
    // the notify and sleep on. The same holds for in_flight_ below, and both are set before the
    // first join.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  room_cv_.notify_all();
  upkeep_cv_.notify_all();
  {
    vorn::Lock lock(in_flight_->mutex);
    in_flight_->stopping = true;
  }
  in_flight_->changed.notify_all();
  if (sender_.joinable()) sender_.join();
  if (cleaner_.joinable()) cleaner_.join();
  // Stopped last, when neither thread is left to use the pool.
  if (pool_) pool_->stop();
}

void CBytebargeTransferMgmtImpl::start() {
  // The threads hold the manager weakly: they end once it goes.
  std::weak_ptr<CBytebargeTransferMgmtImpl> weak = shared_from_this();
  // This cannot be done in the constructor: shared_from_this needs a shared_ptr that already owns
  // the object, and throws without one.
  cleaner_ = std::thread([weak] {
    if (auto self = weak.lock()) self->clean_expired_tasks();
  });
  sender_ = std::thread([weak] {
    if (auto self = weak.lock()) self->run_sending_thread();
  });
}

std::string CBytebargeTransferMgmtImpl::translate(const std::string& text) {
  return locale_ ? locale_->locale_get_text(text) : text;
}

void CBytebargeTransferMgmtImpl::set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& h) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  ask_data_handler_ = h;
}

CBytebargeTransferPolicyPtr CBytebargeTransferMgmtImpl::create_transfer_policy() {
  return std::make_shared<CBytebargeTransferPolicyImpl>(global_, false);
}

void CBytebargeTransferMgmtImpl::submit_transfer(const CBytebargeTransferPolicyPtr& task) {
  auto t = std::dynamic_pointer_cast<CBytebargeTransferPolicyImpl>(task);
  if (!t) throw std::runtime_error("[nftmi,st] not a task of this manager");
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // Waits at most queue_wait_ms for room. Stopping also ends the wait, so a submitter is not held
  // while the manager shuts down.
  if (!utility_->util_clock()->wait_for(room_cv_, lock, std::chrono::milliseconds(settings_.queue_wait_ms),
                                        [this] { return stopping_ || queue_.size() < settings_.queue_max; }))
    throw std::runtime_error("[nftmi,st] the transfer queue is full");
  // Nothing queued before it and a slot free: straight to the pool, the
  // sending thread not woken for it (a restore submits thousands). A file
  // whose bytes came with it needs no reading and never waits before its
  // request is on the link: it goes from this thread, no pool thread woken.
  if (queue_.empty() && !stopping_)
    if (Slot slot = take_slot(false)) {
      // Released before the job, which sends from this thread: held, it would block other
      // submitters and the redo in on_transfer_result_msg for as long as the send takes.
      lock.unlock();
      if (t->file_content()) {
        run_transfer_job(t, slot);
        return;
      }
      try {
        post_transfer_job(t, slot);
        return;
      } catch (...) {
        lock.lock();  // the pool did not take it: the sending thread tries again
      }
    }
  // The lock is held on every way here: the queue was not empty, the manager is stopping, no slot
  // was free, or the pool refused and the lock was taken again.
  queue_.push_back(t);
  lock.unlock();
  queue_cv_.notify_one();
}

bool CBytebargeTransferMgmtImpl::submit_transfer_at_once(const CBytebargeTransferPolicyPtr& task) {
  auto t = std::dynamic_pointer_cast<CBytebargeTransferPolicyImpl>(task);
  if (!t || !t->file_content()) return false;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // Never waits for room, unlike submit_transfer: false means the task was not taken and is still
  // the caller's to submit. With room but no free slot it is queued, and that counts as taken.
  if (stopping_ || queue_.size() >= settings_.queue_max) return false;
  if (queue_.empty())
    if (Slot slot = take_slot(false)) {
      lock.unlock();
      run_transfer_job(t, slot);
      return true;
    }
  queue_.push_back(t);
  lock.unlock();
  queue_cv_.notify_one();
  return true;
}

CBytebargeTransferPolicyPtr CBytebargeTransferMgmtImpl::find_transfer(const std::wstring& path) {
  return find_task_by_path(path);
}

void CBytebargeTransferMgmtImpl::cancel_transfer(const CBytebargeTransferPolicyPtr& task) {
  if (!task) return;
  // The task finished is the one the table holds under this id, which need not be the object
  // passed in. If there is none, no result is signalled and no handler called.
  auto found = find_task_by_id(task->get_transfer_id());
  if (found)
    finish_task(found, false, true, true);
  else
    erase_task_id(task->get_transfer_id());
}

std::uint64_t CBytebargeTransferMgmtImpl::count_tasks(bool sending) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  std::uint64_t n = 0;
  // The comparison picks the direction: with sending true it is 1 for a task that is not a
  // receiver, with sending false for one that is.
  for (const auto& [id, t] : tasks_) n += t->is_receiver() != sending;
  return n;
}

// ---- messages

TaskPtr CBytebargeTransferMgmtImpl::decode_transfer_message(const CBufPtr& msg, const CNetLinkPtr& link) {
  auto task = std::make_shared<CBytebargeTransferPolicyImpl>(global_, true);
  std::vector<std::uint8_t> bytes;
  if (msg) bytes.assign(msg->cbuf_data(), msg->cbuf_data() + msg->cbuf_size());
  TransferMessage m = decode_transfer_message_bytes(std::move(bytes));
  // Turns "dir\a.txt" into "dir/a.txt" for a Windows sender only. Elsewhere a backslash is an
  // ordinary character in a name and must stay.
  auto local_form = [&](std::string text) {
    // A Windows sender writes backslashes.
    if (m.sender_is_windows)
      for (auto& c : text)
        if (c == '\\') c = '/';
    return text;
  };
  // The link is kept with the task because send_result_message answers over it and same_link later
  // compares other messages with it.
  task->set_peer_connection(link);
  task->set_peer_plc_name(m.policy_name);
  task->set_op(m.op);
  task->set_rel_path(local_form(m.rel_path));
  task->set_new_rel_path(local_form(m.new_rel_path));
  task->set_file_hash(m.file_hash);
  task->set_hash_algorithm(m.hash_alg);
  task->set_transfer_id(m.transfer_id);
  // Set for results only, so that on_transfer_result_msg reads a code where the message really
  // carries one.
  if (m.op == NFT_OP_TRANSFER_RESULT) task->set_result_code(m.result_code);
  task->set_file_attributes(m.attributes);
  task->set_file_create_time(m.create_time);
  task->set_file_modify_time(m.modify_time);
  task->set_file_size(m.file_size);
  if (!m.attached.empty()) task->set_attached_data(make_buf(std::move(m.attached)));
  if (!m.inline_block.empty()) task->set_inline_block(make_buf(std::move(m.inline_block)));
  task->set_hash_later(m.hash_later);
  return task;
}

void CBytebargeTransferMgmtImpl::send_result_message(const TaskPtr& task, std::uint32_t result) {
  auto link = task->get_peer_connection();
  if (!link) throw std::runtime_error("Net interface not init-2!");
  link->net_link_send(
      NFT_CMD_CONTROL,
      make_buf(encode_control_message(NFT_OP_TRANSFER_RESULT, task->get_transfer_id(), result)), false);
}

namespace {
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

CBufPtr CBytebargeTransferMgmtImpl::pack(const CBufPtr& raw, const CodecChoice::Plan& plan) {
  // Processor time of this thread, not time on the clock, so waiting for a busy processor does not
  // make the codec look slow. Both readings must be taken on the thread that does the packing.
  const auto start = thread_cpu_now();
  auto packed = compress_->compress_buf(raw, plan.kind, plan.level);
  codecs_->note_packed(raw->cbuf_size(), thread_cpu_now() - start);
  return packed;
}

CBufPtr CBytebargeTransferMgmtImpl::encode_block(const CBufPtr& raw, const CodecChoice::Plan& plan,
                                                 std::uint32_t& kind) {
  // Set first, so that each early return of raw already has the matching kind. It changes only
  // together with returning the packed bytes.
  kind = NFT_CODEC_STORED;
  if (plan.kind == NFT_CODEC_STORED && settings_.compress_mode != NFT_COMPRESS_ALWAYS) return raw;
  // A block whose start does not shrink (packed or random data) goes stored
  // without the cost of packing all of it: first its bytes' spread is
  // counted, then a big block's start is packed.
  constexpr std::size_t kProbe = 64 * 1024;
  if (raw->cbuf_size() < kLeastPacked || looks_packed(raw->cbuf_data(), std::min(raw->cbuf_size(), kProbe)))
    return raw;
  // From 262144 bytes on, the first 65536 are packed as a trial, and they must come out below
  // 63488, a saving of more than one part in 32. The trial runs through pack() and so counts
  // towards the codec's rate even when the block is then stored.
  if (raw->cbuf_size() >= 4 * kProbe) {
    auto probe = pack(std::make_shared<SliceBuf>(raw, 0, kProbe), plan);
    if (!probe || probe->cbuf_size() >= kProbe - kProbe / 32) return raw;
  }
  auto packed = pack(raw, plan);
  // A result of equal size is dropped too: it saves nothing and would still cost the receiver the
  // unpacking.
  if (packed && packed->cbuf_size() < raw->cbuf_size()) {
    kind = plan.kind;
    return packed;
  }
  return raw;
}

CodecChoice::Plan CBytebargeTransferMgmtImpl::block_codec(const CNetLinkPtr& link) {
  if (!link) return {NFT_CODEC_STORED, 0};
  // A peer that has not said what it decodes is taken to know just the kinds every peer does, so a
  // block can go out before its first reply.
  return codecs_->plan(*link, codecs_->peer_codecs(*link));
}

CBufPtr CBytebargeTransferMgmtImpl::decode_block(const CBufPtr& payload, std::uint32_t kind,
                                                 std::uint64_t limit) {
  if (kind == NFT_CODEC_STORED) return payload;
  return compress_->decompress_buf(payload, kind, limit);
}

// ---- ending tasks

void CBytebargeTransferMgmtImpl::finish_task(const TaskPtr& task, bool ok, bool erase, bool notify) {
  // The order matters: the task is cancelled, then leaves the table so that later messages no
  // longer find it, and only then is the outcome told. Without notify neither the result nor the
  // handler is touched, which is how a redo keeps the task open for its submitter.
  task->cancel(true);
  if (erase) erase_task_id(task->get_transfer_id());
  if (!notify) return;
  task->signal_result(ok);
  auto handler = task->done_handler();
  if (task->claim_done_notice() && handler) {
    // An exception from the handler is logged and goes no further, so the message functions that
    // end a task here can finish their own work.
    try {
      (*handler)(task);
    } catch (...) {
      log_task_line(task, vorn::current_exception_text("nftmi,tsa"), true);
    }
  }
}

// ---- results and cancels

bool CBytebargeTransferMgmtImpl::same_link(const TaskPtr& task, const CNetLinkPtr& link) {
  auto own = task->get_peer_connection();
  // Compares identities, not pointers. A missing link on either side counts as a different one, so
  // the message is ignored.
  return own && link && own->net_link_identity() == link->net_link_identity();
}

void CBytebargeTransferMgmtImpl::on_transfer_result_msg(const CBufPtr& msg, const CNetLinkPtr& link) {
  auto temp = decode_transfer_message(msg, link);
  std::uint32_t op = temp->get_op();
  if (op != NFT_OP_CANCEL_TRANSFER && op != NFT_OP_TRANSFER_RESULT && op != NFT_OP_FILE_HASH) return;
  auto task = find_task_by_id(temp->get_transfer_id());
  // Checked before any of the operations, since the id comes from the message: one that names a
  // transfer of another link is logged and changes nothing.
  if (task && !same_link(task, link)) {
    log_->log_error(BYTEBARGE, temp->peer_text() + "[Ignored] " + op_label(op) +
                                   " from a link the transfer " +
                                   "does not belong to,transfer_id=" + id_text(temp->get_transfer_id()));
    return;
  }
  if (op == NFT_OP_CANCEL_TRANSFER) {
    // An unknown id is passed over in silence, as the transfer may already have ended here. A
    // result for an unknown id is logged further down.
    if (task) finish_task(task, false, true, true);
    return;
  }
  if (op == NFT_OP_FILE_HASH) {
    // For a receive whose request said so; a hash for anything else is dropped.
    if (task && task->is_receiver()) try {
        // True ends the receive from here, through the same end_receive that on_append_data_msg
        // calls when a block completes the file.
        if (task->give_late_hash(temp->get_file_hash())) {
          task->check_cache_hash();
          end_receive(task);
        }
      } catch (...) {
        log_summary(task, true, false, vorn::current_exception_text("nftmi,afc"));
      }
    return;
  }
  std::uint32_t code = temp->get_result_code();
  if (!task) {
    log_->log_error(BYTEBARGE, temp->peer_text() +
                                   translate("[NOT Found! Peer want us to re-do transfer] transfer_id=") +
                                   id_text(temp->get_transfer_id()));
    return;
  }
  switch (code) {
    case 0:
      throw std::runtime_error(translate("Peer undefine transfer result."));
    case NFT_RESULT_PEER_GOT_IT:
      log_task_line(task, translate("[Peer Got It]"), false);
      finish_task(task, true, true, true);
      break;
    case NFT_RESULT_PEER_NOT_GOT_IT:
      log_task_line(task, translate("[Peer Did NOT Got It]"), true);
      finish_task(task, false, true, true);
      break;
    case NFT_RESULT_REDO:
      log_task_line(task, translate("[Peer want us to re-do transfer]"), false);
      // Takes the task out of the table without telling anyone, because its outcome is still open.
      // This comes before prepare_redo, so the cancel in it acts on the old run and not on the new
      // one.
      finish_task(task, false, true, false);
      task->prepare_redo();
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Queued directly, without submit_transfer's wait for room, which would hold up the thread
        // that handles the message.
        queue_.push_back(task);
      }
      queue_cv_.notify_one();
      break;
    default:
      throw std::runtime_error(translate("Unknown transfer result."));
  }
}

// ---- requests

void CBytebargeTransferMgmtImpl::on_transfer_request_msg(std::uint8_t flag, std::uint32_t request_id,
                                                         const CBufPtr& msg, const CNetLinkPtr& link) {
  std::shared_ptr<CNetProactorActionOnAskData> handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    // Copied under the lock and called without it, so a slow handler does not block
    // set_ask_data_handler and may even call it itself.
    handler = ask_data_handler_;
  }
  if (!handler) throw std::runtime_error("You MUST set aoad for bytebarge module first-1!");
  auto task = decode_transfer_message(msg, link);
  std::uint32_t verdict = handler->on_file_transfer(flag != 0, task);
  if (verdict == 1) {
    accept_transfer(task, request_id);
    return;
  }
  static const std::uint32_t codes[] = {0,
                                        0,
                                        NFT_REPLY_DENIED,
                                        NFT_REPLY_NEED_POLICY_NAME,
                                        NFT_REPLY_NO_POLICY,
                                        NFT_REPLY_HASH_ALG_MISMATCH,
                                        NFT_REPLY_NEED_HASH,
                                        NFT_REPLY_NEED_SIGNATURE};
  // A verdict of 4 gives NFT_REPLY_NO_POLICY. The first two entries only fill the index: 1 has
  // returned above, and 0 or anything over 7 becomes NFT_REPLY_UNKNOWN.
  std::uint32_t code = verdict >= 2 && verdict <= 7 ? codes[verdict] : NFT_REPLY_UNKNOWN;
  if (task->get_op() == NFT_OP_ADD_FILE && request_id != 0)
    answer_request(task, request_id, code);
  else
    // Only an Add File waits for a reply; any other sender learns of the
    // refusal from a result, or it would wait for ever.
    send_result_message(task, NFT_RESULT_PEER_NOT_GOT_IT);
  // The verdict is logged because a sender answered by a result hears only that the file was not
  // taken, not why.
  log_summary(task, true, false, "[Refused by the request handler,verdict=" + std::to_string(verdict) + "]");
}

// ---- data blocks

// Every byte is in and the file checked (and put in place when it checks out).
void CBytebargeTransferMgmtImpl::end_receive(const TaskPtr& task) {
  bool ok = !task->hash_failed();
  log_summary(task, true, true, ok ? "" : "[Cache file hash checking NOT passed]");
  // A file whose hash did not check out is not "got".
  send_result_message(task, ok ? NFT_RESULT_PEER_GOT_IT : NFT_RESULT_PEER_NOT_GOT_IT);
  finish_task(task, ok, true, true);
}

void CBytebargeTransferMgmtImpl::on_append_data_msg(const CBufPtr& msg, const CNetLinkPtr& link) {
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    if (!ask_data_handler_) throw std::runtime_error("You MUST set aoad for bytebarge module first-2!");
  }
  TaskPtr task;
  try {
    const std::uint8_t* p = msg ? msg->cbuf_data() : nullptr;
    std::size_t size = msg ? msg->cbuf_size() : 0;
    BlockHeader h = decode_block_header(p, size);
    task = find_task_by_id(h.transfer_id);
    if (!task) {
      // Tells the sender to stop, or it would go on sending blocks for a transfer that is gone.
      // Its side handles this in on_transfer_result_msg, and the throw below only gets the event
      // logged.
      link->net_link_send(NFT_CMD_CONTROL,
                          make_buf(encode_control_message(NFT_OP_CANCEL_TRANSFER, h.transfer_id, 0)), false);
      throw std::runtime_error("No such id record,id=" + id_text(h.transfer_id));
    }
    if (!same_link(task, link)) {
      TaskPtr stranger = task;
      // Cleared so that the catch below writes to the general log and not into the summary of the
      // transfer the id belongs to, which goes on undisturbed.
      task.reset();
      throw std::runtime_error("Data block from a link the transfer does not belong to,id=" +
                               id_text(h.transfer_id) + ",from=" + link->net_link_describe());
    }
    const std::uint32_t kind = received_codec(h.codec);
    if (h.payload_length != size - kBlockHeader)
      throw std::runtime_error("Bad append data size! Append data size=" + std::to_string(h.payload_length));
    auto payload = std::make_shared<SliceBuf>(msg, kBlockHeader, size - kBlockHeader);
    // The smaller of the two bounds what unpacking may produce: a header that claims 10 MB for a
    // task with blocks of 1 MB gets 1 MB. A claim of 0 is passed on as 1.
    std::uint64_t limit = std::min<std::uint64_t>(task->block_size(), h.raw_length);
    auto raw = decode_block(payload, kind, limit ? limit : 1);
    bool complete = false;
    std::uint64_t at = task->write_block(h.offset, raw, complete);
    write_progress_line(task, at);
    if (complete) end_receive(task);
  } catch (const WriteFailure&) {
    // The file system refused the data: the object stays as it was and the
    // sender hears that the file did not arrive.
    log_summary(task, true, false, vorn::current_exception_text("nftmi,afc"));
    // Guarded on its own, so that a link that fails as well cannot keep finish_task from running.
    try {
      send_result_message(task, NFT_RESULT_PEER_NOT_GOT_IT);
    } catch (...) {
      log_->log_critical(BYTEBARGE, vorn::current_exception_text("nftmi,afc"));
    }
    finish_task(task, false, true, true);
  } catch (...) {
    // Other errors are only logged: the task is not finished here and no result goes to the
    // sender. Without a task, for an unknown id or a strange link, the text goes to the general
    // log.
    std::string text = vorn::current_exception_text("nftmi,afc");
    if (task)
      log_summary(task, true, false, text);
    else
      log_->log_critical(BYTEBARGE, text);
  }
}

}  // namespace vorn::bytebarge
