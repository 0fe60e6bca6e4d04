#include "zrp_in_web.h"

#include <exception>

#include "access_messages.h"
#include "vorn/text.h"

using vorn::webmoat::ipc_cmd;

namespace {
// One counter per process: concurrent queries of any checker never share a number.
std::atomic<std::uint32_t> next_sequence{0};
}  // namespace

CZRPInWebContainer::CZRPInWebContainer(std::shared_ptr<CUtility> utility, unchecked_notice notice)
    : utility_(std::move(utility)), notice_(std::move(notice)) {}

std::string CZRPInWebContainer::query_path(const std::wstring& path) {
  // The platform's file-name form, then the system code page's text as UTF-8.
  std::string text = utility_->util_system_text_to_utf8(vorn::to_utf8(path));
  if (utility_->util_is_windows()) text = utility_->util_system_path_form(text);
  return text;
}

bool CZRPInWebContainer::check_access(const CIpcLinkPtr& link, const std::wstring& path) {
  if (!active_ || !link || path.empty()) return true;
  const auto clock = utility_->util_clock();
  const bool silent = silent_;
  if (silent) {
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
    std::int64_t last = last_probe_ms_;
    const bool probe = now_ms - last >= answer_wait_.count() && last_probe_ms_.compare_exchange_strong(last, now_ms);
    const std::string text = query_path(path);
    if (probe) {
      try {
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
    pending_[sequence] = waiter;
  }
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
    last_probe_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
    silent_ = true;
    if (notice_) notice_(unchecked::no_answer, text, "");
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
  waiter->set_result(reply->allow);
}

std::size_t CZRPInWebContainer::pending_count() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_.size();
}
