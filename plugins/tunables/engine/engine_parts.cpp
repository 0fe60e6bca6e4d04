#include "engine_parts.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

CNewHdbWait::Outcome CNewHdbWait::await(CClock& clock, const CBytebargeTransferPolicyPtr& task,
                                        std::chrono::milliseconds timeout,
                                        const std::function<bool()>& accept) {
  vorn::Lock lock(mutex_);
  if (!accept()) return Outcome::refused;
  task_ = task;
  arrived_ = false;
  // Only the end of this transfer counts: a spurious wake-up waits on.
  const bool arrived = vorn::clock_wait_for(clock, cond_, mutex_, timeout,
                                            [this]() VORN_REQUIRES(mutex_) { return arrived_; });
  task_.reset();
  arrived_ = false;
  return arrived ? Outcome::arrived : Outcome::timed_out;
}

void CNewHdbWait::transfer_ended(const CBytebargeTransferPolicyPtr& task) {
  vorn::Lock lock(mutex_);
  if (!task || task != task_) return;
  arrived_ = true;
  cond_.notify_all();
}

std::pair<CBytebargeTransferPolicyPtr, bool> CNewHdbWait::awaited() {
  vorn::Lock lock(mutex_);
  return {task_, arrived_};
}

bool CEngineHdb::unloaded_report_due(std::uint64_t now) {
  vorn::Lock lock(unloaded_mutex_);
  if (now - unloaded_reported_at_ <= 3) return false;
  unloaded_reported_at_ = now;
  return true;
}

void CEngineHdb::note_b_answer(std::uint64_t remote, std::uint64_t local) {
  vorn::Lock lock(answer_mutex_);
  if (remote == ~0ull) {
    b_answer_ = BAnswer::none;
    return;
  }
  b_answer_ = BAnswer::rdm;
  b_rdm_ = remote;
  if (remote == local) in_step_ = true;
}

void CEngineHdb::note_loaded(std::uint64_t local) {
  vorn::Lock lock(answer_mutex_);
  if (b_answer_ == BAnswer::rdm && local == b_rdm_) in_step_ = true;
}

CEngineHdb::BAnswer CEngineHdb::b_answer() {
  vorn::Lock lock(answer_mutex_);
  return b_answer_;
}

bool CEngineHdb::in_step_with_b() {
  vorn::Lock lock(answer_mutex_);
  return in_step_;
}

bool CEngineHdb::b_lapse_begins(CClock::steady_point now) {
  vorn::Lock lock(lapse_mutex_);
  if (b_lapse_since_) return false;
  b_lapse_since_ = now;
  return true;
}

std::optional<std::chrono::milliseconds> CEngineHdb::b_lapse_ends(CClock::steady_point now) {
  vorn::Lock lock(lapse_mutex_);
  if (!b_lapse_since_) return std::nullopt;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(now - *b_lapse_since_);
  b_lapse_since_.reset();
  return lasted;
}

void CRestoreWaiter::set_wanted_hash(const std::string& hash) {
  vorn::Lock lock(mutex_);
  wanted_hash_ = hash;
}

bool CRestoreWaiter::pending_wanted_hash(std::string& hash) {
  vorn::Lock lock(mutex_);
  if (done_) return false;
  hash = wanted_hash_;
  return true;
}

std::string CRestoreWaiter::wanted_hash() {
  vorn::Lock lock(mutex_);
  return wanted_hash_;
}

void CRestoreWaiter::finish(std::uint8_t abort, bool ok) {
  end(abort, ok);
}

void CRestoreWaiter::release(std::uint8_t abort) {
  end(abort, std::nullopt);
}

void CRestoreWaiter::finish_keeping_result() {
  end(std::nullopt, std::nullopt);
}

void CRestoreWaiter::end(std::optional<std::uint8_t> abort, std::optional<bool> ok) {
  std::function<void(bool, std::uint8_t)> then;
  bool result_ok = false;
  std::uint8_t result_abort = 0;
  {
    vorn::Lock lock(mutex_);
    if (abort) abort_ = *abort;
    if (ok) ok_ = *ok;
    done_ = true;
    result_ok = ok_;
    result_abort = abort_;
    cond_.notify_all();
    then.swap(then_);
  }
  call_then(std::move(then), result_ok, result_abort);
}

void CRestoreWaiter::when_done(std::function<void(bool ok, std::uint8_t abort)> then,
                               CClock::steady_point since) {
  bool ok = false;
  std::uint8_t abort = 0;
  {
    vorn::Lock lock(mutex_);
    if (!done_) {
      then_ = std::move(then);
      handed_off_at_ = since;
      return;
    }
    ok = ok_;
    abort = abort_;
  }
  call_then(std::move(then), ok, abort);
}

bool CRestoreWaiter::handed_off_before(CClock::steady_point limit) {
  vorn::Lock lock(mutex_);
  return !done_ && then_ && handed_off_at_ < limit;
}

void CRestoreWaiter::call_then(std::function<void(bool, std::uint8_t)> then, bool ok, std::uint8_t abort) {
  if (then) then(ok, abort);
}

CRestoreWaiter::Result CRestoreWaiter::result() {
  vorn::Lock lock(mutex_);
  return Result{done_, ok_, abort_};
}

CRestoreWaiter::Result CRestoreWaiter::wait(CClock& clock, std::chrono::milliseconds slice) {
  vorn::Lock lock(mutex_);
  if (!done_)
    vorn::clock_wait_for(clock, cond_, mutex_, slice, [this]() VORN_REQUIRES(mutex_) { return done_; });
  return Result{done_, ok_, abort_};
}

bool CRestoreBook::add_restoring(const std::string& key, Restoring entry) {
  vorn::Lock lock(restoring_mutex_);
  return restoring_.emplace(key, std::move(entry)).second;
}

void CRestoreBook::remove_restoring(const std::string& key) {
  vorn::Lock lock(restoring_mutex_);
  restoring_.erase(key);
}

void CRestoreBook::sweep_restoring(
    const std::function<Sweep(const std::string& key, const Restoring& entry)>& decide,
    CClock::steady_point now) {
  // A wait handed off goes on in its callback: ended outside the book's locks,
  // so that the callback may come back to the book.
  std::vector<std::pair<std::string, std::shared_ptr<CRestoreWaiter>>> ended;
  {
    vorn::Lock lock(restoring_mutex_);
    for (auto it = restoring_.begin(); it != restoring_.end();) {
      const Sweep what = decide(it->first, it->second);
      if (what == Sweep::keep) {
        ++it;
        continue;
      }
      if (what == Sweep::timed_out) {
        vorn::Lock waiters(waiters_mutex_);
        auto w = waiters_.find(it->first);
        if (w != waiters_.end()) ended.emplace_back(it->first, w->second);
      }
      it = restoring_.erase(it);
    }
  }
  for (auto& [key, waiter] : ended) {
    keep_late(key, waiter->wanted_hash(), now);
    waiter->finish(0, false);
  }
}

bool CRestoreBook::owes_answers() {
  vorn::Lock lock(restoring_mutex_);
  return !restoring_.empty();
}

bool CRestoreBook::add_waiter(const std::string& key) {
  vorn::Lock lock(waiters_mutex_);
  return !waiters_.emplace(key, std::make_shared<CRestoreWaiter>()).second;
}

std::shared_ptr<CRestoreWaiter> CRestoreBook::find_waiter(const std::string& key, bool remove) {
  vorn::Lock lock(waiters_mutex_);
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return nullptr;
  auto waiter = it->second;
  if (remove) waiters_.erase(it);
  return waiter;
}

void CRestoreBook::end_handed_off_before(CClock::steady_point limit,
                                         const std::function<void(const std::string&)>& timed_out,
                                         CClock::steady_point now) {
  std::vector<std::pair<std::string, std::shared_ptr<CRestoreWaiter>>> late;
  {
    vorn::Lock lock(waiters_mutex_);
    for (auto& [key, waiter] : waiters_)
      if (waiter->handed_off_before(limit)) late.emplace_back(key, waiter);
  }
  for (auto& [key, waiter] : late) {
    timed_out(key);
    keep_late(key, waiter->wanted_hash(), now);
    waiter->finish(0, false);
  }
}

void CRestoreBook::keep_late(const std::string& key, const std::string& hash, CClock::steady_point now) {
  if (hash.empty()) return;
  vorn::Lock lock(late_mutex_);
  if (late_.size() >= kMostLate && !late_.count(key)) {
    // Full: what has lapsed goes first, else the oldest.
    std::erase_if(late_, [&](const auto& e) { return now - e.second.at > kLateFor; });
    if (late_.size() >= kMostLate)
      late_.erase(std::min_element(late_.begin(), late_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  late_[key] = Late{hash, now};
}

bool CRestoreBook::late_wanted_hash(const std::string& key, std::string& hash, CClock::steady_point now) {
  vorn::Lock lock(late_mutex_);
  auto it = late_.find(key);
  if (it == late_.end()) return false;
  if (now - it->second.at > kLateFor) {
    late_.erase(it);
    return false;
  }
  hash = it->second.hash;
  return true;
}

bool CRestoreBook::time_out_opens_lapse() {
  vorn::Lock lock(late_mutex_);
  ++lapse_timed_out_;
  return !std::exchange(lapse_open_, true);
}

std::optional<std::uint64_t> CRestoreBook::end_lapse() {
  vorn::Lock lock(late_mutex_);
  if (!lapse_open_) return std::nullopt;
  lapse_open_ = false;
  return std::exchange(lapse_timed_out_, 0);
}

bool CRestoreBook::absent_line_due(bool b_lapse) {
  vorn::Lock lock(late_mutex_);
  if (!b_lapse && !lapse_open_) return true;
  if (!std::exchange(absent_said_, true)) return true;
  ++absent_left_out_;
  return false;
}

bool CRestoreBook::lapse_open() {
  vorn::Lock lock(late_mutex_);
  return lapse_open_;
}

std::uint64_t CRestoreBook::end_absent_lines() {
  vorn::Lock lock(late_mutex_);
  absent_said_ = false;
  return std::exchange(absent_left_out_, 0);
}

void CRestoreBook::release_all(std::uint8_t abort) {
  std::map<std::string, std::shared_ptr<CRestoreWaiter>> released;
  {
    vorn::Lock lock(waiters_mutex_);
    released.swap(waiters_);
  }
  for (auto& [key, waiter] : released) waiter->release(abort);
}

CEvidenceStore::SpellChange CEvidenceStore::note_spell(const CEvidenceQueue::Outcome& out) {
  SpellChange change;
  vorn::Lock lock(mutex_);
  if (out.memory_only != 0 && !memory_only_) change.memory_begins = memory_only_ = true;
  if (out.memory_only == 0 && memory_only_) {
    memory_only_ = false;
    change.memory_ends = true;
  }
  if (out.lost) {
    change.lost_begins = lost_ == 0;
    lost_ += out.lost;
  } else if (lost_ != 0 && out.kept < CEvidenceQueue::kMostRows) {
    change.lost_ended = std::exchange(lost_, 0);
  }
  return change;
}

bool CEvidenceStore::unusable_line_due(Unusable kind, std::uint64_t lines) {
  vorn::Lock lock(mutex_);
  unusable_ = true;
  const unsigned bit = 1u << static_cast<unsigned>(kind);
  if (!(unusable_said_ & bit)) {
    unusable_said_ |= bit;
    return true;
  }
  unusable_spell_.left_out += lines;
  return false;
}

void CEvidenceStore::note_unusable_object() {
  vorn::Lock lock(mutex_);
  unusable_ = true;
  ++unusable_spell_.objects;
}

std::optional<CEvidenceStore::UnusableSpell> CEvidenceStore::end_unusable_spell() {
  vorn::Lock lock(mutex_);
  if (!std::exchange(unusable_, false)) return std::nullopt;
  unusable_said_ = 0;
  return std::exchange(unusable_spell_, UnusableSpell{});
}

std::wstring CEvidenceStore::dir() {
  vorn::Lock lock(mutex_);
  return dir_;
}

void CEvidenceStore::set_dir(const std::wstring& dir) {
  vorn::Lock lock(mutex_);
  dir_ = dir;
}

std::wstring CEvidenceStore::settle_base_dir(const std::function<std::wstring()>& fallback) {
  vorn::Lock lock(mutex_);
  if (base_dir_.empty()) base_dir_ = dir_.empty() ? fallback() : dir_;
  return base_dir_;
}

std::string CEvidenceStore::table() {
  vorn::Lock lock(mutex_);
  return table_;
}

void CEvidenceStore::open(const std::wstring& policy_dir, std::shared_ptr<CSqlDb> db,
                          std::string insert_sql) {
  vorn::Lock lock(mutex_);
  dir_ = policy_dir;
  db_ = std::move(db);
  insert_sql_ = std::move(insert_sql);
}

std::shared_ptr<CSqlDb> CEvidenceStore::db() {
  vorn::Lock lock(mutex_);
  return db_;
}

std::string CEvidenceStore::insert_sql() {
  vorn::Lock lock(mutex_);
  return insert_sql_;
}

void CEngineTasks::wake_interval_task() {
  vorn::Lock lock(interval_mutex_);
  ++interval_wakes_;
  interval_cond_.notify_all();
}

void CEngineTasks::notify_interval_task() {
  vorn::Lock lock(interval_mutex_);
  interval_cond_.notify_all();
}

std::uint64_t CEngineTasks::wait_interval(CClock& clock, std::chrono::milliseconds timeout,
                                          std::uint64_t seen, const std::function<bool()>& stop) {
  vorn::Lock lock(interval_mutex_);
  vorn::clock_wait_for(clock, interval_cond_, interval_mutex_, timeout,
                       [&]() VORN_REQUIRES(interval_mutex_) { return stop() || interval_wakes_ != seen; });
  return interval_wakes_;
}

void CEngineTasks::with_scheduled(
    const std::function<void(std::vector<std::shared_ptr<CRddPolicy>>&)>& work) {
  vorn::Lock lock(scheduled_mutex_);
  work(scheduled_);
}

namespace {
// Kinds 1 to 15 are counted; 16 to 25 are valid but have no counter.
void check_change_kind(std::uint32_t kind) {
  if (kind == 0 || kind > 25) throw std::runtime_error("[mpi,ooc] bad cfs type!");
}
}  // namespace

std::uint64_t CEngineTasks::change_counter(std::uint32_t kind) {
  check_change_kind(kind);
  vorn::Lock lock(counters_mutex_);
  return kind <= counters_.size() ? counters_[kind - 1] : 0;
}

std::uint64_t CEngineTasks::count_change(std::uint32_t kind) {
  check_change_kind(kind);
  vorn::Lock lock(counters_mutex_);
  return kind <= counters_.size() ? ++counters_[kind - 1] : 0;
}

bool CEngineTasks::stop_once(const std::function<void()>& stop) {
  vorn::Lock lock(stop_mutex_);
  if (stopped_) return false;
  stop();
  stopped_ = true;
  return true;
}

bool CRescanPacing::due(steady_point now, const std::shared_ptr<void>& source) {
  vorn::Lock lock(mutex_);
  if (!source || !next_ || source_.lock() != source) return true;
  return now >= *next_;
}

void CRescanPacing::pass_done(steady_point began, steady_point ended, const std::shared_ptr<void>& source) {
  vorn::Lock lock(mutex_);
  source_ = source;
  next_ = began + std::max(ended - began, steady_point::duration::zero()) * kCostShare;
}

std::optional<CRescanPacing::steady_point> CRescanPacing::next_pass() {
  vorn::Lock lock(mutex_);
  return next_;
}
