/*
 * Two detached threads share a queue of packed statistics records. The gatherer sleeps for the
 * configured interval, builds a record from counter differences and load figures, and appends it;
 * the sender takes records from the front and passes them to the link. One mutex guards the queue,
 * and a condition variable wakes the sender when a record arrives. Failures on either side are
 * logged and the loops go on, so start() is meant to be called once per object.
 */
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
  cfg_->cfg_make_tally_maker(maker_);
  if (!link_) throw std::runtime_error("[uas]bad host E init!");
}

void CUploadAllStatistics::start() {
  // Each thread holds its own shared_ptr to this object, and neither loop ends, so the object
  // lives as long as the process.
  std::thread([self = shared_from_this()] { self->gather(); }).detach();
  std::thread([self = shared_from_this()] { self->send(); }).detach();
}

std::size_t CUploadAllStatistics::queued() {
  // The sender keeps this mutex during a send, so the call can wait for the network.
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void CUploadAllStatistics::gather() {
  for (;;) gather_once();
}

void CUploadAllStatistics::gather_once() {
  auto clock = utility_->util_clock();
  // Taken before the sleep, and t1 after it, so the two times enclose the interval the record
  // reports on.
  std::uint64_t t0 = utility_->util_now();
  std::uint32_t interval = cfg_->cfg_stats_interval_s();
  if (interval) clock->sleep_for(std::chrono::seconds(interval));
  std::uint64_t t1 = utility_->util_now();

  std::string failure;
  try {
    // Without a maker every cycle fails, logged, instead of ending the process.
    if (!maker_) throw std::runtime_error("[uas]bad record maker!");
    CTallyRecordPtr record;
    maker_->tally_make_record(record);
    CBufPtr disk;
    loadgauge_->loadgauge_stats_disk(disk);
    record->tally_set_disk(disk);

    std::array<std::uint64_t, 5> now{};
    deedhand_->get_counters(false, now[0], now[1], now[2], now[3], now[4]);
    std::array<std::uint64_t, 5> delta{};
    for (std::size_t i = 0; i < now.size(); ++i) {
      // A counter that went down started again: count from where it stands.
      if (previous_[i] > now[i]) previous_[i] = now[i];
      // With 100 before and 130 now the record gets 30. If the counter then reads 5, the earlier
      // value drops to 5 and the record gets 0; a following 12 gives 7.
      delta[i] = now[i] - previous_[i];
      previous_[i] = now[i];
    }
    // The positions follow the argument order of get_counters(), not the order of these calls: 4
    // is moved to evidence, 1 denied, 3 tasks A and 2 tasks B.
    record->tally_add_records(delta[0]);
    record->tally_add_moved_to_evidence(delta[4]);
    record->tally_add_denied(delta[1]);
    record->tally_add_tasks_a(delta[3]);
    record->tally_add_tasks_b(delta[2]);

    CBufPtr policies;
    policy_->policy_stats_figures(policies, 1);
    record->tally_set_policies(policies);
    record->tally_set_cycle_start(t0);
    record->tally_set_cycle_end(t1);
    record->tally_set_process_cpu(loadgauge_->loadgauge_stats_process_cpu_pct());
    record->tally_set_os_cpu(loadgauge_->loadgauge_stats_os_cpu_pct());
    record->tally_set_os_memory_pct(loadgauge_->loadgauge_stats_os_memory_pct());
    record->tally_set_process_memory(loadgauge_->loadgauge_stats_process_memory());
    record->tally_set_os_memory_used(loadgauge_->loadgauge_stats_os_memory_used());
    record->tally_set_os_memory_total(loadgauge_->loadgauge_stats_os_memory_total());
    record->tally_set_log_lines(log_->log_counter(1));

    CBufPtr packed;
    maker_->tally_pack_record(packed, record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read again because the setting may have changed during the sleep. An interval of 300
      // seconds allows 86400 / 300 = 288 records; when that many wait, the oldest is dropped
      // before the new one joins.
      std::uint32_t now_interval = cfg_->cfg_stats_interval_s();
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
  // Other failures need no pause here, since the next cycle begins by sleeping its interval.
  if (interval == 0) clock->sleep_for(kRefusedIntervalPause);
}

void CUploadAllStatistics::send_pending() {
  std::string failure;
  try {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is checked before waiting, so records queued earlier are not missed, and
      // again after each wake-up.
      queued_.wait(lock, [this] { return !queue_.empty(); });
      CBufPtr oldest = queue_.front();
      if (!link_->net_link_is_ready()) return;
      // Sent under the lock: the record leaves the queue only once it went out.
      link_->net_link_send(kCmdStatistics, oldest, true);
      // Skipped when the send throws, so the same record is first in line at the next attempt,
      // five seconds later.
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
