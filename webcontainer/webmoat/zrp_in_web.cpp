/*
 * Decides whether a file may be served by asking the master over the IPC link and blocking the
 * request's thread until a reply or the end of the answer wait. A question goes out under a
 * sequence number listed in pending_; the reply, arriving through on_access_reply, finds its
 * waiter by that number and wakes the asker. An allowed regular file is remembered with its stat
 * data and the epoch, so a repeat request skips the link while both are unchanged. After an
 * unanswered question silent_ makes later requests pass without waiting, apart from a periodic
 * probe whose reply restores normal questioning.
 */
#include "zrp_in_web.h"

#include <sys/stat.h>

#include <exception>

#include "access_messages.h"
#include "vorn/text.h"

using vorn::webmoat::ipc_cmd;

namespace {
// One counter per process: concurrent queries of any checker never share a number.
std::atomic<std::uint32_t> next_sequence{0};

std::uint64_t ns_of(const timespec& t) {
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Only regular files are kept: host A's answer for anything else may rest on
// what lies below it.
std::optional<CZRPInWebContainer::Look> look_at(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The change time is compared as well because setting a file's modification time back still
  // moves it.
  return CZRPInWebContainer::Look{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}
}  // namespace

CZRPInWebContainer::CZRPInWebContainer(std::shared_ptr<CUtility> utility, unchecked_notice notice)
    : utility_(std::move(utility)), notice_(std::move(notice)) {}

std::string CZRPInWebContainer::query_path(const std::wstring& path) {
  // The platform's file-name form, then the system code page's text as UTF-8.
  std::string text = utility_->util_system_text_to_utf8(vorn::to_utf8(path));
  if (utility_->util_is_windows()) text = utility_->util_system_path_form(text);
  return text;
}

void CZRPInWebContainer::set_epoch_file(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(epoch_mutex_);
  epoch_path_ = path;
  epoch_view_ = std::make_shared<vorn::WebEpochView>(path);
  epoch_retry_ms_ = 0;
}

std::optional<std::uint64_t> CZRPInWebContainer::epoch() {
  std::shared_ptr<vorn::WebEpochView> view;
  {
    std::shared_lock<std::shared_mutex> lock(epoch_mutex_);
    if (epoch_path_.empty()) return std::nullopt;
    // The copied pointer lets the read run outside the lock and keeps the view alive if another
    // thread replaces it meanwhile.
    view = epoch_view_;
  }
  if (auto value = view->read()) return value;
  // Not published (yet), or made again by a new host A: looked for anew.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  utility_->util_clock()->steady_now().time_since_epoch())
                                  .count();
  std::unique_lock<std::shared_mutex> lock(epoch_mutex_);
  // A different view here means another thread has already replaced it; this call then reports no
  // epoch and leaves the new view to later calls.
  if (epoch_view_ != view || now_ms - epoch_retry_ms_ < 1000) return std::nullopt;
  epoch_retry_ms_ = now_ms;
  epoch_view_ = std::make_shared<vorn::WebEpochView>(epoch_path_);
  return epoch_view_->read();
}

bool CZRPInWebContainer::kept_serve(const std::string& file, const Look& look, std::uint64_t epoch) {
  std::shared_lock<std::shared_mutex> lock(kept_mutex_);
  auto it = kept_.find(file);
  // A stale entry is not erased here; the next allowed answer for the same file overwrites it.
  return it != kept_.end() && it->second.epoch == epoch && it->second.look == look;
}

void CZRPInWebContainer::keep_serve(const std::string& file, const Look& look, std::uint64_t epoch) {
  std::unique_lock<std::shared_mutex> lock(kept_mutex_);
  // Only a new name arriving at the limit empties the map; refreshing a listed file never does.
  if (kept_.size() >= kMaxKept && kept_.find(file) == kept_.end()) kept_.clear();
  kept_[file] = Kept{look, epoch};
}

std::size_t CZRPInWebContainer::kept_count() {
  std::shared_lock<std::shared_mutex> lock(kept_mutex_);
  return kept_.size();
}

bool CZRPInWebContainer::check_access(const CIpcLinkPtr& link, const std::wstring& path) {
  if (!active_ || !link || path.empty()) return true;
  // The file is looked at before the epoch is read: a change judged before
  // the look has moved the epoch on, one after it changes the look.
  const std::string file = vorn::to_utf8(path);
  std::optional<Look> look;
  std::optional<std::uint64_t> epoch_then;
  if ((look = look_at(file)) && (epoch_then = epoch()) && kept_serve(file, *look, *epoch_then)) return true;
  const auto clock = utility_->util_clock();
  const bool silent = silent_;
  if (silent) {
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
    std::int64_t last = last_probe_ms_;
    // Threads that read the same last probe time race on the exchange and one wins, so one probe
    // goes out per interval. With a wait of 500 ms and a last probe at 10000, 10499 sends nothing
    // and 10500 does.
    const bool probe = now_ms - last >= answer_wait_.count() && last_probe_ms_.compare_exchange_strong(last, now_ms);
    const std::string text = query_path(path);
    if (probe) {
      try {
        // The probe's number is not listed in pending_, since nobody waits for it; its reply
        // matters only for clearing silent_.
        CBufPtr query = vorn::webmoat::make_access_query(*utility_, next_sequence.fetch_add(1), text);
        link->ipc_link_send(static_cast<std::uint32_t>(ipc_cmd::access_query), query->cbuf_data(),
                            static_cast<std::uint32_t>(query->cbuf_size()));
      } catch (const std::exception& e) {
        if (notice_) notice_(unchecked::not_sent, text, e.what());
        return true;
      }
    }
    if (notice_) notice_(unchecked::no_answer, text, "");
    return true;
  }
  const std::uint32_t sequence = next_sequence.fetch_add(1);
  auto waiter = std::make_shared<CWaitARB>(utility_->util_clock(), answer_wait_);
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Listed before the send, or a fast reply would find no waiter and be dropped.
    pending_[sequence] = waiter;
  }
  // Takes the number off the list on every way out, exceptions included, so pending_ holds only
  // questions still in progress.
  struct Unlist {
    CZRPInWebContainer* self;
    std::uint32_t sequence;
    ~Unlist() {
      std::lock_guard<std::mutex> lock(self->pending_mutex_);
      self->pending_.erase(sequence);
    }
  } unlist{this, sequence};

  const std::string text = query_path(path);
  CBufPtr query = vorn::webmoat::make_access_query(*utility_, sequence, text);
  try {
    link->ipc_link_send(static_cast<std::uint32_t>(ipc_cmd::access_query), query->cbuf_data(),
                        static_cast<std::uint32_t>(query->cbuf_size()));
  } catch (const std::exception& e) {
    // Nobody can answer a question that was never asked: served at once.
    if (notice_) notice_(unchecked::not_sent, text, e.what());
    return true;
  }
  bool answered = false;
  const bool allow = waiter->wait_result(&answered);
  if (!answered) {
    // Stored before silent_ is raised, so a thread that sees silent_ also sees this time and waits
    // a full interval before probing.
    last_probe_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
    silent_ = true;
    if (notice_) notice_(unchecked::no_answer, text, "");
  } else if (allow && look && epoch_then) {
    // Kept with the look and epoch taken before the question, so a change made during the wait
    // leaves an entry that no longer matches.
    keep_serve(file, *look, *epoch_then);
  }
  return allow;
}

void CZRPInWebContainer::on_access_reply(const CBufPtr& payload) {
  if (!payload) return;
  auto reply = vorn::webmoat::read_access_reply(payload->cbuf_data(), payload->cbuf_size());
  if (!reply) return;
  // Any answer, late ones too, shows the master answers again.
  silent_ = false;
  std::shared_ptr<CWaitARB> waiter;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(reply->sequence);
    if (it == pending_.end()) return;
    waiter = it->second;
  }
  // Called after pending_mutex_ is released; the shared pointer keeps the waiter valid even if the
  // asker has just given up and unlisted it.
  waiter->set_result(reply->allow);
}

std::size_t CZRPInWebContainer::pending_count() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_.size();
}
