/*
 * Implements a clock that stands still until a test advances it, and can tell when the waits on it
 * have taken an advance in. Threads wait in sleep_for() or wait_for(), timers report through
 * timer_slice_for() and timer_ended(), and each has an entry in waits_ noting the generation in
 * which it last looked at the time. advance() moves the offset, starts a new generation and notes
 * the active waits; settled() checks those against their entries. mutex_ guards the entries, the
 * offset and the generation.
 */
#include "fakes/manual_clock.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fakes/fakes.h"

namespace vorn::testing {

namespace {

// Read once per process. Unset, zero, negative or non-numeric text gives 300 s; "20" gives 20 s.
std::chrono::seconds real_time_limit() {
  static const std::chrono::seconds limit = [] {
    const char* text = std::getenv("VORN_MANUAL_CLOCK_LIMIT_S");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(value > 0 ? value : 300);
  }();
  return limit;
}

}  // namespace

ManualClock::ManualClock(time_point start) : start_(start) {}

// Timers are named by their address; a thread by the address of a variable of
// its own, with the low bit set so that the two never meet.
ManualClock::Key ManualClock::thread_key() {
  // The alignment leaves the low bits clear, so different threads keep different keys. A thread
  // has just one key: a predicate that itself waited on the clock would overwrite its thread's
  // entry.
  alignas(8) thread_local char mark;
  return reinterpret_cast<Key>(&mark) | 1u;
}

std::chrono::milliseconds ManualClock::elapsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_;
}

CClock::time_point ManualClock::now() { return start_ + elapsed(); }

// Counts from zero, whatever the start: after advancing 1500 ms this is 1.5 s and now() is start
// plus 1.5 s.
CClock::steady_point ManualClock::steady_now() { return steady_point(elapsed()); }

void ManualClock::begin_locked(Key key) {
  Wait& w = waits_[key];
  w.active = true;
  w.seen = generation_;
  // A wait that begins after an advance counts as having taken it in, since its end is reckoned
  // from the new time.
  w.started = generation_;
  w.expired_at = 0;
}

// An entry that ended early is erased. One that expired stays, inactive and marked with the
// generation, so settled() holds back while its owner still acts on the expiry.
void ManualClock::end_locked(Key key, bool expired) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return;
  if (!expired) {
    waits_.erase(it);
    return;
  }
  ++expirations_;
  it->second.active = false;
  it->second.expired_at = generation_;
}

void ManualClock::check_real_time(std::chrono::steady_clock::time_point since, std::chrono::milliseconds d) {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = real_time_limit();
  // Both the wait and the last advance must be older than the limit. With 300 s, a wait of 400 s
  // goes on if the clock moved 10 s ago.
  if (now - since < limit || now - last_advance_ < limit) return;
  std::fprintf(stderr,
               "ManualClock: a wait of %lld ms on the test's clock has waited %lld s of real time and nobody "
               "advanced the clock meanwhile: the test hangs on it (a wait the test does not drive?)\n",
               static_cast<long long>(d.count()), static_cast<long long>(limit.count()));
  // _Exit() flushes no streams and runs no destructors, which might themselves block on the
  // hanging thread.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void ManualClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With the offset at 100 ms, a sleep of 50 ms ends at 150: advancing 30 wakes the thread, which
  // notes the generation and waits on; 20 more ends it.
  const auto until = offset_ + d;
  const Key key = thread_key();
  const auto since = std::chrono::steady_clock::now();
  ++waits_started_;
  ++waiters_;
  begin_locked(key);
  while (offset_ < until) {
    waits_[key].seen = generation_;
    // advance() wakes this at once; the one-second limit only lets the real-time check run.
    moved_.wait_for(lock, std::chrono::seconds(1));
    check_real_time(since, d);
  }
  // The count drops before the wait is seen to end: settled() then implies
  // that a thread still counted still waits.
  --waiters_;
  end_locked(key, true);
}

bool ManualClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           std::chrono::milliseconds d, const std::function<bool()>& pred) {
  const Key key = thread_key();
  const auto since = std::chrono::steady_clock::now();
  std::chrono::milliseconds until;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = offset_ + d;
    begin_locked(key);
    ++waits_started_;
    ++waiters_;
  }
  // The caller's condition variable carries its own notifications; the clock's
  // progress is noticed by polling, which keeps the two locks apart.
  for (;;) {
    if (pred()) {
      std::lock_guard<std::mutex> lock(mutex_);
      --waiters_;
      end_locked(key, false);
      return true;
    }
    bool expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expired = offset_ >= until;
      if (!expired) {
        waits_[key].seen = generation_;
        check_real_time(since, d);
      }
    }
    if (expired) {
      // pred may read this clock: it is asked outside the clock's lock.
      const bool held = pred();
      std::lock_guard<std::mutex> lock(mutex_);
      --waiters_;
      end_locked(key, !held);
      return held;
    }
    cv.wait_for(lk, std::chrono::milliseconds(2));
  }
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point tp,
                             const std::function<bool()>& pred) {
  // Rounding up keeps the wait from ending before tp: 0.4 ms ahead becomes 1 ms. A time already
  // past becomes 0, so the predicate is still asked.
  auto d = std::chrono::ceil<std::chrono::milliseconds>(tp - now());
  return wait_for(cv, lk, std::max(d, std::chrono::milliseconds(0)), pred);
}

std::chrono::milliseconds ManualClock::timer_slice(std::chrono::milliseconds remaining) {
  // A timer sleeps at most 1 ms of real time, then must look at this clock again.
  return std::min(remaining, std::chrono::milliseconds(1));
}

// Each call also reports that the timer has seen the current time; the first opens its wait.
// Timers do not count in waiters_, so await_waiters() ignores them.
std::chrono::milliseconds ManualClock::timer_slice_for(const void* timer, std::chrono::milliseconds remaining) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key = reinterpret_cast<Key>(timer);
    auto it = waits_.find(key);
    if (it == waits_.end() || !it->second.active)
      begin_locked(key);
    else
      it->second.seen = generation_;
  }
  return timer_slice(remaining);
}

void ManualClock::timer_ended(const void* timer, bool expired) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_locked(reinterpret_cast<Key>(timer), expired);
}

void ManualClock::advance(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += d;
    ++generation_;
    last_advance_ = std::chrono::steady_clock::now();
    // Only the latest advance is tracked; waits that begin later are not in this set.
    at_advance_.clear();
    for (const auto& [key, w] : waits_)
      if (w.active) at_advance_.emplace(key, w);
  }
  moved_.notify_all();
}

std::uint64_t ManualClock::expirations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return expirations_;
}

bool ManualClock::settled() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, before] : at_advance_) {
    auto it = waits_.find(key);
    if (it == waits_.end()) continue;  // ended otherwise than by the time
    const Wait& w = it->second;
    if (w.active && (w.seen >= generation_ || w.started >= generation_)) continue;
    if (!w.active && w.expired_at != generation_) continue;
    // Left over are waits that have not looked since the advance, and those it ended whose owner
    // has not begun another wait.
    return false;
  }
  return true;
}

void ManualClock::await_settled() {
  if (!eventually([&] { return settled(); }))
    throw std::runtime_error("the waits on the test's clock did not take in its last advance");
}

// Call this before advance(): a thread that starts sleep_for(100 ms) only after a 100 ms advance
// would wait until 200.
void ManualClock::await_waiters(int n) {
  if (!eventually([&] { return waiters_.load() >= n; }))
    throw std::runtime_error("only " + std::to_string(waiters_.load()) + " of " + std::to_string(n) +
                             " threads wait on the clock");
}

}  // namespace vorn::testing
