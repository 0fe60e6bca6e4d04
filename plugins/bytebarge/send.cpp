// The sending side: the sending thread, the pool job and one task's send.
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "manager.h"
#include "raw_buf.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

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
    queue_cv_.notify_all();
    try {
      if (!task) throw std::runtime_error("[nftmi,tetm] empty data detected!");
      std::weak_ptr<CBytebargeTransferMgmtImpl> weak = shared_from_this();
      pool_->submit(std::make_shared<std::function<void()>>([weak, task] {
        if (auto self = weak.lock()) self->run_transfer_job(task);
      }));
    } catch (...) {
      log_->log_critical(BYTEBARGE, vorn::current_exception_text("nftmi,tetm"));
    }
  }
}

void CBytebargeTransferMgmtImpl::run_transfer_job(const TaskPtr& task) {
  try {
    insert_task(task);
    bool ok = execute_transfer(task);
    if (!ok)
      finish_task(task, false, true, true);
    else if (task->is_done_locally())
      finish_task(task, true, true, true);
  } catch (...) {
    log_->log_critical(BYTEBARGE, vorn::current_exception_text("NFTMI,TPET"));
  }
}

bool CBytebargeTransferMgmtImpl::execute_transfer(const TaskPtr& task) {
  std::string error;
  std::uint32_t op_sent = task->get_op();
  try {
    auto link = task->get_peer_connection();
    if (!link) throw std::runtime_error("Net interface not init-2!");
    const std::wstring& path = task->get_file_obj_path();
    TransferMessage m;
    if (op_sent == NFT_OP_ADD_FILE) {
      struct stat st {};
      if (::stat(vorn::to_utf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (st.st_size == 0) {
          op_sent = NFT_OP_ADD_EMPTY_FILE;
        } else {
          task->set_file_size(static_cast<std::uint64_t>(st.st_size));
          m.file_size = static_cast<std::uint64_t>(st.st_size);
          if (task->check_hash() && settings_.use_file_hash && task->get_file_hash().empty()) {
            log_task_line(task, translate("[Prepare,Calculating File Hash...]"), false);
            task->set_file_hash(crypto_->crypto_hash_file(path, task->get_hash_algorithm()));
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
    auto msg = std::make_shared<CVectorBuf>(encode_transfer_message(m));
    log_task_line(task, translate("[Start-Send]"), false);
    if (op_sent != NFT_OP_ADD_FILE) {
      link->net_link_send(NFT_CMD_REQUEST, msg, false);
    } else {
      log_task_line(task, translate("[Ask and Wait Response...]"), false);
      CBufPtr answer;
      link->net_link_request(answer, NFT_CMD_REQUEST, msg, 0);
      if (!answer || answer->cbuf_size() == 0)
        throw std::runtime_error(translate("Peer did NOT answer our transfer request!"));
      Reply r = decode_reply(answer->cbuf_data(), answer->cbuf_size());
      switch (r.code) {
        case NFT_REPLY_OK:
          // Nothing follows from the receiver: the task is done here.
          task->mark_done_locally();
          break;
        case NFT_REPLY_ALREADY_EXISTS:
          task->mark_done_locally();
          break;
        case NFT_REPLY_SEND_ALL:
          log_task_line(task, translate("[Start Sending File Data]"), false);
          send_range(task, 0, task->get_file_size());
          break;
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
    }
  } catch (...) {
    error = vorn::current_exception_text("nftmi,ett");
  }
  log_summary(task, false, op_sent == NFT_OP_ADD_FILE, error);
  return error.empty();
}

void CBytebargeTransferMgmtImpl::send_range(const TaskPtr& task, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) throw std::runtime_error("bad logic.");
  std::uint64_t sent = 0;
  while (sent < length) {
    std::uint64_t n = send_data_block(task, offset);
    offset += n;
    sent += n;
  }
}

std::uint64_t CBytebargeTransferMgmtImpl::send_data_block(const TaskPtr& task, std::uint64_t offset) {
  write_progress_line(task, offset);
  auto raw = task->read_block(offset);
  std::uint32_t kind = NFT_CODEC_STORED;
  CBufPtr payload = raw;
  // After a block that went stored the next few go stored without a try:
  // the rest of a file that does not shrink seldom does.
  constexpr std::uint32_t kStoredWithoutTry = 15;
  if (task->stored_without_try > 0) {
    --task->stored_without_try;
  } else {
    payload = encode_block(raw, kind);
    if (kind == NFT_CODEC_STORED) task->stored_without_try = kStoredWithoutTry;
  }
  BlockHeader h;
  h.transfer_id = task->get_transfer_id();
  h.offset = offset;
  h.raw_length = raw->cbuf_size();
  h.codec = kind;
  h.payload_length = static_cast<std::uint32_t>(payload->cbuf_size());
  auto msg = std::make_shared<RawBuf>(kBlockHeader + h.payload_length);
  write_block_header(msg->cbuf_data(), h);
  std::memcpy(msg->cbuf_data() + kBlockHeader, payload->cbuf_data(), h.payload_length);
  auto link = task->get_peer_connection();
  if (!link->net_link_is_ready()) throw std::runtime_error("Host connection lost!");
  link->net_link_send(NFT_CMD_DATA, msg, false);
  return raw->cbuf_size();
}

}  // namespace vorn::bytebarge
