#include "statistics_uploader.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "vorn/cfg.h"
#include "vorn/deedhand.h"
#include "vorn/loadgauge.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/policy.h"
#include "vorn/utility.h"

using vorn::required;

namespace {
constexpr std::uint32_t kCmdStatistics = 15;
constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr auto kSendRetry = std::chrono::seconds(5);
// An interval of 0 fails every cycle; this paces the failures.
constexpr auto kRefusedIntervalPause = std::chrono::seconds(60);
}  // namespace

CUploadAllStatistics::CUploadAllStatistics(const CGlobalClsPtr& registry, const CNetLinkPtr& link)
    : CLanguage(registry), link_(link) {
  utility_ = required(registry->get_utility(), "[uas]bad util init!");
  cfg_ = required(registry->get_cfg(), "[uas]bad cfg init!");
  log_ = required(registry->get_log(), "[uas]bad log init!");
  deedhand_ = required(registry->get_deedhand(), "[uas]bad deedhand init!");
  loadgauge_ = required(registry->get_loadgauge(), "[uas]bad load_gauge init!");
  policy_ = required(registry->get_policy(), "[uas]bad policy init!");
  cfg_->cfg_value_2(maker_);
  if (!link_) throw std::runtime_error("[uas]bad host E init!");
}

void CUploadAllStatistics::start() {
  std::thread([self = shared_from_this()] { self->gather(); }).detach();
  std::thread([self = shared_from_this()] { self->send(); }).detach();
}

std::size_t CUploadAllStatistics::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void CUploadAllStatistics::gather() {
  for (;;) gather_once();
}

void CUploadAllStatistics::gather_once() {
  auto clock = utility_->util_clock();
  std::uint64_t t0 = utility_->util_now();
  std::uint32_t interval = cfg_->cfg_value_235();
  if (interval) clock->sleep_for(std::chrono::seconds(interval));
  std::uint64_t t1 = utility_->util_now();

  std::string failure;
  try {
    // Without a maker every cycle fails, logged, instead of ending the process.
    if (!maker_) throw std::runtime_error("[uas]bad record maker!");
    CTallyRecordPtr record;
    maker_->tally_make_record(record);
    CBufPtr disk;
    loadgauge_->loadgauge_value_4(disk);
    record->tally_op21(disk);

    std::array<std::uint64_t, 5> now{};
    deedhand_->get_counters(false, now[0], now[1], now[2], now[3], now[4]);
    std::array<std::uint64_t, 5> delta{};
    for (std::size_t i = 0; i < now.size(); ++i) {
      // A counter that went down started again: count from where it stands.
      if (previous_[i] > now[i]) previous_[i] = now[i];
      delta[i] = now[i] - previous_[i];
      previous_[i] = now[i];
    }
    record->tally_op25(delta[0]);
    record->tally_op29(delta[4]);
    record->tally_op26(delta[1]);
    record->tally_op28(delta[3]);
    record->tally_op27(delta[2]);

    CBufPtr policies;
    policy_->policy_value_8(policies, 1);
    record->tally_op32(policies);
    record->tally_op30(t0);
    record->tally_op31(t1);
    record->tally_op39(loadgauge_->loadgauge_value_22());
    record->tally_op40(loadgauge_->loadgauge_value_23());
    record->tally_op41(loadgauge_->loadgauge_value_24());
    record->tally_op42(loadgauge_->loadgauge_value_25());
    record->tally_op43(loadgauge_->loadgauge_value_26());
    record->tally_op44(loadgauge_->loadgauge_value_27());
    record->tally_op45(log_->log_value_16(1));

    CBufPtr packed;
    maker_->tally_pack_record(packed, record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::uint32_t now_interval = cfg_->cfg_value_235();
      if (now_interval == 0) throw std::runtime_error("Bad frequncy value!");
      if (queue_.size() >= kSecondsPerDay / now_interval) queue_.pop_front();
      queue_.push_back(packed);
    }
    queued_.notify_all();
  } catch (...) {
    failure = vorn::failure_text(*utility_, "uas,custc");
  }
  if (failure.empty()) return;
  utility_->util_log_event(vorn::log_id::STATISTICS, failure, 2);
  if (interval == 0) clock->sleep_for(kRefusedIntervalPause);
}

void CUploadAllStatistics::send_pending() {
  std::string failure;
  try {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return !queue_.empty(); });
      CBufPtr oldest = queue_.front();
      if (!link_->net_link_is_ready()) return;
      // Sent under the lock: the record leaves the queue only once it went out.
      link_->net_link_send(kCmdStatistics, oldest, true);
      queue_.pop_front();
    }
  } catch (...) {
    failure = vorn::failure_text(*utility_, "uas,tustc");
  }
  if (!failure.empty()) utility_->util_log_event(vorn::log_id::STATISTICS, failure, 2);
}

void CUploadAllStatistics::send() {
  for (;;) {
    send_pending();
    utility_->util_clock()->sleep_for(kSendRetry);
  }
}
