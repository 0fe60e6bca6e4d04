// The task table, the expired-task cleaner and the log lines of a task.
#include <stdexcept>
#include <vector>

#include "manager.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

// The shared pointer is copied under the lock, so the caller's task outlives a later erase from
// the table; an unknown id gives null.
TaskPtr CBytebargeTransferMgmtImpl::find_task_by_id(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

// The configuration decides what counts as the same path; the first match in table order wins, and
// no match gives null.
TaskPtr CBytebargeTransferMgmtImpl::find_task_by_path(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (const auto& [id, t] : tasks_)
    if (cfg_->cfg_is_same_path(t->get_file_obj_path(), path)) return t;
  return nullptr;
}

// Check, replacement and insert run under one hold of the table mutex, so a lookup cannot see the
// old and the new receiver of a path side by side.
void CBytebargeTransferMgmtImpl::insert_task(const TaskPtr& task) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  // An id already listed keeps its task. The test stands before the path check, as a repeated
  // insert would otherwise match its own path and stop the listed receiver.
  if (tasks_.count(task->get_transfer_id())) return;
  if (task->is_receiver()) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const TaskPtr& old = it->second;
      if (old->is_receiver() && cfg_->cfg_is_same_path(old->get_file_obj_path(), task->get_file_obj_path())) {
        // For a critical line log_task_line appends the new task's describe_file, which completes
        // the trailing [new]=.
        log_task_line(task,
                      translate("[Obj Path Collision Detected][Old will be stopped][old]=") +
                          old->describe_file() + " [new]=",
                      true);
        // The reference old points into the entry, so the task is finished before the entry is
        // erased.
        finish_task(old, false, false, true);
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (log_->log_wants(vorn::log_level::INFO))
    log_->log_info(BYTEBARGE, task->peer_text() + "[insert new trsf task]=" + task->describe_file());
  tasks_.emplace(task->get_transfer_id(), task);
}

void CBytebargeTransferMgmtImpl::erase_task_id(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  tasks_.erase(id);
}

void CBytebargeTransferMgmtImpl::clean_expired_tasks() {
  auto clock = utility_->util_clock();
  for (;;) {
    {
      // The queue mutex covers the wait and the stop flag, and is let go at the end of this block,
      // before the round takes the table mutex.
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // A full period passes before the first round; a notify with stopping_ set ends the wait
      // early.
      clock->wait_for(upkeep_cv_, lock, std::chrono::milliseconds(settings_.clean_period_ms),
                      [this] { return stopping_; });
      if (stopping_) return;
    }
    clean_expired_tasks_once();
  }
}

void CBytebargeTransferMgmtImpl::clean_expired_tasks_once() {
  log_->log_debug(BYTEBARGE, translate("[NFTMI-Begin] Clean expired task..."));
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    // Ids are gathered here and erased after the loop, because erasing inside it would invalidate
    // the iterator it stands on.
    std::vector<std::uint64_t> expired;
    for (const auto& [id, task] : tasks_) {
      try {
        if (task->is_receiver()) {
          // A receiver in its hash check counts as idle for 0 ms, so a long check does not run
          // into the expiry.
          std::uint64_t idle = task->hash_checking() ? 0 : task->idle_ms();
          if (idle >= settings_.receive_expiry_ms) {
            // Noted before the finishing calls: if one of them throws, the task still leaves the
            // table.
            expired.push_back(id);
            log_->log_error(BYTEBARGE,
                            task->peer_text() +
                                translate("Net file transfer clean expired receive item,progress=") +
                                task->progress_text() + ",file=" + vorn::to_utf8(task->get_file_obj_path()));
            finish_task(task, false, false, true);
            send_result_message(task, NFT_RESULT_REDO);
          }
        } else {
          // A sender that has not started counts as idle for 0 ms, however long it has been
          // listed.
          std::uint64_t idle = task->started() ? task->idle_ms() : 0;
          if (idle >= send_expiry_) {
            expired.push_back(id);
            log_->log_error(BYTEBARGE, task->peer_text() +
                                           translate("Net file transfer clean expired send item") +
                                           ",file=" + vorn::to_utf8(task->get_file_obj_path()));
            finish_task(task, false, false, true);
          }
        }
      } catch (...) {
        // One failing task does not end the round; the loop goes on with the next.
        log_->log_critical(BYTEBARGE, vorn::current_exception_text("NFTMI,cet"));
      }
    }
    for (auto id : expired) tasks_.erase(id);
  }
  // A quiet spell since the last round: the blocks kept for the next
  // transfer are given back rather than held at rest.
  if (const std::size_t freed = blocks_->let_go_if_idle(); freed && log_->log_wants(vorn::log_level::DEBUG))
    log_->log_debug(BYTEBARGE, "[NFTMI] idle, block buffers freed: " + std::to_string(freed) + " bytes");
  log_->log_debug(BYTEBARGE, translate("[NFTMI-Finished] Clean expired task."));
}

void CBytebargeTransferMgmtImpl::log_task_line(const TaskPtr& task, const std::string& text, bool critical) {
  // A step's line is made only for a log that keeps it.
  if (!critical && !log_->log_wants(vorn::log_level::INFO)) return;
  std::string line = task->peer_text() + text + (critical ? task->describe_file() : task->describe_request());
  if (critical)
    log_->log_critical(BYTEBARGE, line);
  else
    log_->log_info(BYTEBARGE, line);
}

void CBytebargeTransferMgmtImpl::write_progress_line(const TaskPtr& task, std::uint64_t done) {
  if (!settings_.log_progress) return;
  log_->log_debug(
      BYTEBARGE, task->peer_text() + (task->is_receiver() ? "[Receiving Progress]=" : "[Sending Progress]=") +
                     progress_percent(done, task->get_file_size()) +
                     ", [finished bytes]=" + std::to_string(done) +
                     ",[total bytes]=" + std::to_string(task->get_file_size()) + task->describe_request());
}

// Picks one of three lines: a failure when error holds text, a start, or an end. The failure comes
// before the INFO check, so that check cannot hold it back.
void CBytebargeTransferMgmtImpl::log_summary(const TaskPtr& task, bool receive_start, bool with_rate,
                                             const std::string& error) {
  if (!task) return;
  if (!error.empty()) {
    log_->log_critical(BYTEBARGE, task->peer_text() + "[Failed]" + error + task->describe_file());
    return;
  }
  if (!log_->log_wants(vorn::log_level::INFO)) return;
  std::string line = task->peer_text();
  // A start line needs all three conditions. A receiver whose file is already present locally
  // therefore logs [Recv-Over] with [Already Exists], even when receive_start is set.
  if (receive_start && !with_rate && !task->is_done_locally()) {
    // Blocks already done mean a resumed transfer, so its progress is shown; a null break point or
    // zero done blocks is a fresh start.
    if (task->break_point() && task->break_point()->done_blocks() > 0)
      line += "[Begin-Recv,Resume Frome Breakpoint,Progress=" + task->progress_text() + "]";
    else
      line += "[Begin-Recv]";
  } else {
    line += task->is_receiver() ? "[Recv-Over]" : "[Send-Over]";
    if (task->is_done_locally()) {
      const std::wstring& src = task->local_source_path();
      // The source is named if it has a path and util_path_exists still finds it; otherwise the
      // short text is used.
      if (!src.empty() && utility_->util_path_exists(src, 1))
        line += " [Already Exists(Copy From Local)] [Same Hash File]=" + vorn::to_utf8(src);
      else
        line += " [Already Exists]";
    }
  }
  line += task->describe_request();
  if (with_rate) line += task->get_rate_text();
  log_->log_info(BYTEBARGE, line);
}

}  // namespace vorn::bytebarge
