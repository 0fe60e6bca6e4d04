// File-object commands of the console: removal (32, 97), rename (98) and
// compression (39), and the transfers between host and console (81-83).
// A removal or rename on a B host becomes an operation record for the
// actions plug-in, but only when the change happened.
#include <stdexcept>
#include <thread>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/log_ids.h"

namespace lvl = vorn::log_level;
using vorn::log_id::CS_FILE_OP;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

namespace {
// A path from the console names an object of this host: absolute, without
// control characters or "..".
void check_obj_path(const std::string& path) {
  // An empty text from path_fault means the path is acceptable; any other text becomes the message
  // of the exception. Callers must check before they touch the object.
  const std::string fault = vorn::twinhand::path_fault(path, true);
  if (!fault.empty()) throw std::runtime_error(fault);
}
}  // namespace

// Removal, rename and compression do not pass on the request number, so their handlers send no
// answer and the console learns the result from the log lines. The transfer commands pass it and
// are answered.
void CNetProactorActionOnAskDataImpl::register_file_commands() {
  for (std::uint32_t id : {UADC_REMOVE_FILE_OBJ, UADC_REMOVE_FILE_OBJ_2})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t,
                        const CBufPtr& body, const CNetLinkPtr& link) { self.on_remove_file_obj(cmd, body, link); });
  register_command(UADC_RENAME_FILE_OBJ, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_rename_file_obj(body, link); });
  register_command(UADC_COMPRESS_FILE, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_compress_file(body, link); });
  register_command(UADC_FILE_BLOCK, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_file_obj_block(no, body, link); });
  register_command(UADC_SEND_FILE_OBJS, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_send_file_objs(no, body, link); });
  register_command(UADC_QUERY_DOWNLOAD_DONE, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_query_download_done(no, link); });
}

// ---- removal, rename, compression

void CNetProactorActionOnAskDataImpl::on_remove_file_obj(std::uint32_t cmd, const CBufPtr& body,
                                                         const CNetLinkPtr& link) {
  // The thread gets a weak reference and does nothing if the handler is gone when it starts. Once
  // locked, the reference keeps the handler alive until the worker returns. Body and link are
  // captured by value because the parameters are references that may end with this call.
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, cmd, body, link] {
    if (auto handler = self.lock()) handler->remove_file_obj_worker(cmd, body, link);
  }).detach();
}

// Runs on its own thread, where an escaping exception would end the process, so failures are
// caught and logged here.
void CNetProactorActionOnAskDataImpl::remove_file_obj_worker(std::uint32_t cmd, const CBufPtr& body,
                                                             const CNetLinkPtr& link) {
  // Declared outside the try block so that the failure line can name the path. It is still empty
  // there if reading the body failed.
  std::string path;
  try {
    path = vorn::twinhand::buf_to_string(body);
    log_peer_line(link, translate("Remove one file obj:") + path, lvl::NOTICE, TWINHAND);
    check_obj_path(path);
    const std::wstring wide = utility_->util_utf8_to_wide(path);
    // The throw keeps a removal that did not happen from reaching the report below.
    if (!utility_->util_remove_path(wide)) throw std::runtime_error(translate("Remove file object failed!"));
    // Only the second removal command is reported, and only on a B host. The first one removes the
    // object without a record.
    if (cmd == UADC_REMOVE_FILE_OBJ_2 && host_is_role_b()) {
      check_cs_ready();
      report_cs_remove(link, wide);
    }
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,aorrfo") + " [target path]=" + path, lvl::CRITICAL,
                  TWINHAND);
  }
}

// Works on the calling thread, unlike removal, and lets its exceptions go to the caller.
void CNetProactorActionOnAskDataImpl::on_rename_file_obj(const CBufPtr& body, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client request rename file object..."), lvl::DEBUG, TWINHAND);
  check_cs_ready();
  auto reader = utility_->util_make_pair_reader();
  if (!reader) throw std::runtime_error("bad pair reader!");
  reader->pair_reader_load(body);
  // The first half of the pair is the old path, the second the new one. Both are checked before
  // the move, so a bad target leaves the object where it is.
  const std::string old_path = vorn::twinhand::buf_to_string(reader->pair_reader_first());
  const std::string new_path = vorn::twinhand::buf_to_string(reader->pair_reader_second());
  check_obj_path(old_path);
  check_obj_path(new_path);
  const std::wstring old_wide = utility_->util_utf8_to_wide(old_path);
  const std::wstring new_wide = utility_->util_utf8_to_wide(new_path);
  if (!utility_->util_move_path(old_wide, new_wide, false, false, true))
    throw std::runtime_error(translate("Rename file object failed! [old]=") + old_path + " [new]=" + new_path);
  // Comes after the move has succeeded, so a failed rename leaves no record.
  report_cs_rename(link, old_wide, new_wide);
}

// Hands the actions plug-in a record of a removal that has already happened. Errors are logged
// under CS_FILE_OP and not passed on, so a failed report is not mistaken for a failed removal.
void CNetProactorActionOnAskDataImpl::report_cs_remove(const CNetLinkPtr& link, const std::wstring& path) {
  try {
    auto record = deedbook_->new_arp(true);
    if (!record) throw std::runtime_error("bad arp!");
    record->set_source(ARP_SRC_SIMULATE_CS_OP);
    record->set_pos(3);
    record->set_obj_path_dir(path, 1);
    record->set_sfop(ARP_OP_TPL_REMOVE_2);
    deedhand_->handle_arp(record);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,hbscdfo"), lvl::CRITICAL, CS_FILE_OP);
  }
}

// One record carries both paths, so the rename is seen as a single operation and not as a removal
// and a creation. Errors stay here, as in report_cs_remove.
void CNetProactorActionOnAskDataImpl::report_cs_rename(const CNetLinkPtr& link, const std::wstring& old_path,
                                                       const std::wstring& new_path) {
  try {
    auto record = deedbook_->new_arp(true);
    if (!record) throw std::runtime_error("bad arp!");
    record->set_source(ARP_SRC_SIMULATE_CS_OP);
    record->set_pos(3);
    record->set_obj_path(old_path);
    record->set_obj_path_new(new_path);
    record->set_sfop(ARP_OP_TPL_RENAME);
    deedhand_->handle_arp(record);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,hbscrfo"), lvl::CRITICAL, CS_FILE_OP);
  }
}

// Uses the same weak-reference thread as on_remove_file_obj, so the caller does not wait for the
// checks or the launch.
void CNetProactorActionOnAskDataImpl::on_compress_file(const CBufPtr& body, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Compress one file now..."), lvl::NOTICE, TWINHAND);
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, body, link] {
    if (auto handler = self.lock()) handler->compress_file_worker(body, link);
  }).detach();
}

void CNetProactorActionOnAskDataImpl::compress_file_worker(const CBufPtr& body, const CNetLinkPtr& link) {
  // Read ahead of the try block so that the failure line can name the target.
  const std::string path = vorn::twinhand::buf_to_string(body);
  try {
    check_obj_path(path);
    // Directories are refused before a launcher is made, which gives the console a clear reason.
    if (utility_->util_is_directory(utility_->util_utf8_to_wide(path)))
      throw std::runtime_error(translate("Can NOT compress a directory object!"));
    auto launcher = utility_->util_make_launcher();
    if (!launcher) throw std::runtime_error("bad launcher!");
    // One argument whatever the path holds: no shell reads it.
    const std::vector<std::string> args{"--compress=\"" + path + "\""};
    const std::wstring program = cfg_->cfg_get_fixwright_file();
    // Checked first so that a missing tool is reported with its full path and not as a general
    // launch error.
    if (!utility_->util_path_exists(program, 1))
      throw std::runtime_error(translate("Assistant tool program NOT exist! [exe path]=") +
                               utility_->util_wide_to_utf8(program));
    launcher->launch(utility_->util_wide_to_utf8(program), args);
    // Says that the tool was started, not that the compression is finished or succeeded.
    log_peer_line(link, translate("Compress one file is executing... [target]=") + path, lvl::NOTICE, TWINHAND);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,cof") + " [target file obj path]=" + path, lvl::CRITICAL,
                  TWINHAND);
  }
}

// ---- transfers between host and console

void CNetProactorActionOnAskDataImpl::on_file_obj_block(std::uint32_t request_no, const CBufPtr& body,
                                                        const CNetLinkPtr& link) {
  // Blocks are taken one at a time, and the lock is held until the answer is sent, so two blocks
  // cannot be applied or change the progress at the same moment.
  std::lock_guard<std::mutex> lock(file_block_mutex_);
  // Stands outside the try block: if it throws, the exception goes to the caller and the answer
  // below is not sent.
  check_cs_ready();
  // Stays 0 until every step in the try block is done, so an exception at any point is answered
  // with 0.
  std::uint32_t result = 0;
  auto progress = cfg_->cfg_get_transfer_progress(0);
  std::string failure;
  try {
    auto receiver = cfg_->cfg_make_block_receiver();
    if (!receiver) throw std::runtime_error("bad block receiver!");
    // The receiver bounds the block by its object before anything is written.
    receiver->block_load(body);
    log_peer_line(link, translate("Receiving one file object block: ") + receiver->block_describe(),
                  receiver->block_creates_obj() ? lvl::NOTICE : lvl::INFO, TWINHAND);
    // The block is applied before it is reported, so the actions plug-in does not get a record of
    // a block that failed. The report keeps its own errors to itself and cannot turn the answer
    // into 0.
    receiver->block_apply();
    if (host_is_role_b()) report_cs_file_block(link, *receiver);
    if (progress) {
      // Only a block that creates its object starts the progress anew; later blocks just move it
      // on.
      if (receiver->block_creates_obj()) progress->progress_begin();
      progress->progress_set_name(receiver->block_progress_name());
      // A total of zero, as for an empty file, would divide by zero, so the percentage is left
      // alone. Multiplying first keeps the precision: 3 of 8 bytes is 300 / 8, stored as 37, where
      // a whole-number 3 / 8 would give 0.
      if (receiver->block_total_size() != 0)
        progress->progress_set_percent(
            static_cast<std::uint32_t>(receiver->block_done_size() * 100 / receiver->block_total_size()));
    }
    result = 1;
  } catch (...) {
    failure = failure_line(*utility_, "npaoadi,aoccufo");
  }
  if (!failure.empty()) {
    // The progress object may be null, so it is tested here as well; the failure is logged and
    // answered either way.
    if (progress) progress->progress_set_error(failure);
    log_peer_line(link, failure, lvl::CRITICAL, CS_FILE_OP);
  }
  reply_u32(request_no, result, link);
}

// Reports a block that has already been applied. Errors are logged and go no further, so they do
// not affect the answer to the block.
void CNetProactorActionOnAskDataImpl::report_cs_file_block(const CNetLinkPtr& link, CBlockReceiver& receiver) {
  try {
    auto record = deedbook_->new_arp(true);
    if (!record) throw std::runtime_error("bad arp!");
    record->set_source(ARP_SRC_SIMULATE_CS_OP);
    record->set_pos(3);
    record->set_obj_path_dir(receiver.block_obj_path(), receiver.block_is_dir() ? 1 : 0);
    // A directory, or a block that creates its object, is recorded as a creation. Any other block
    // is a write, so a file sent in several blocks need not appear as several creations.
    record->set_sfop(receiver.block_is_dir() || receiver.block_creates_obj() ? ARP_OP_TPL_CREATE : ARP_OP_TPL_WRITE);
    deedhand_->handle_arp(record);
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,hbscud"), lvl::CRITICAL, CS_FILE_OP);
  }
}

// Answers 1 as soon as the worker is started, without waiting for it. The 1 says that the request
// was taken, not that anything was sent.
void CNetProactorActionOnAskDataImpl::on_send_file_objs(std::uint32_t request_no, const CBufPtr& body,
                                                        const CNetLinkPtr& link) {
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, body, link] {
    if (auto handler = self.lock()) handler->send_file_objs_worker(body, link);
  }).detach();
  reply_u32(request_no, 1, link);
}

void CNetProactorActionOnAskDataImpl::send_file_objs_worker(const CBufPtr& body, const CNetLinkPtr& link) {
  std::string local, remote;
  try {
    check_cs_ready();
    local = vorn::twinhand::buf_to_string(body);
    // The body is the local path, one separator byte and the remote path. With a local path of 4
    // bytes in a body of 9, the remote path starts at offset 5 and is 4 bytes long. A body no
    // longer than the local path leaves the remote path empty.
    if (body && body->cbuf_size() > local.size())
      remote = utility_->util_get_fixed(body->cbuf_data() + local.size() + 1, body->cbuf_size() - local.size() - 1);
    log_peer_line(link, translate("Sending file object(s): [local]=") + local + " [remote]=" + remote, lvl::NOTICE,
                  TWINHAND);
    // Held until sender_run returns, which is what on_query_download_done looks at. A second send
    // does not wait: it throws and is logged as failed.
    std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
      throw std::runtime_error(translate("There is another thread doing sending file object(s) work, we should abort."));
    auto sender = cfg_->cfg_make_file_sender();
    if (!sender) throw std::runtime_error("bad file sender!");
    sender->sender_set_option(1);
    sender->sender_set_local_path(local);
    sender->sender_set_remote_path(remote);
    sender->sender_set_link(link);
    // Paths and link are set before the run, which does its work on this thread while send_mutex_
    // is held.
    sender->sender_run(1);
  } catch (...) {
    // The answer went out already: a failed send shows here alone.
    log_peer_line(link, failure_line(*utility_, "npaoadi,aocdsfo") + " [local]=" + local + " [remote]=" + remote,
                  lvl::CRITICAL, CS_FILE_OP);
  }
}

// Finds out whether a send is running by trying to take send_mutex_. The answer is 1 when the lock
// was free and 0 when a worker holds it; it does not tell whether the last send succeeded.
void CNetProactorActionOnAskDataImpl::on_query_download_done(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Query whether all download finished or not..."), lvl::DEBUG, TWINHAND);
  check_cs_ready();
  bool idle = false;
  {
    // Released before the answer: a send asked for right after it must find the lock free.
    std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
    idle = lock.owns_lock();
  }
  reply_u32(request_no, idle ? 1 : 0, link);
}
