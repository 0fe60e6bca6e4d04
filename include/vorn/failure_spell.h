#pragma once
// A failure that recurs while its cause lasts (a directory that refuses
// files, a peer that cannot be reached): told when it starts, at most once an
// interval while it lasts with how many failed since the last line, and once
// when it ends, with how long it lasted and how many failed in all.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorn {

class CFailureSpell {
 public:
  using clock = std::chrono::steady_clock;
  enum class Tell { nothing, start, again };
  struct Ended {
    clock::duration lasted;
    std::uint64_t failures;
  };

  explicit CFailureSpell(clock::duration every = std::chrono::minutes(1)) : every_(every) {}

  // A failure at now: what to tell of it; since_last, the failures the line
  // stands for (this one among them).
  Tell failed(clock::time_point now, std::uint64_t& since_last) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++untold_;
    ++failures_;
    Tell tell = Tell::nothing;
    if (!since_) {
      since_ = told_ = now;
      tell = Tell::start;
    } else if (now - *told_ >= every_) {
      told_ = now;
      tell = Tell::again;
    }
    since_last = untold_;
    if (tell != Tell::nothing) untold_ = 0;
    return tell;
  }

  // The cause is gone: the spell that lasted till now, once.
  std::optional<Ended> ended(clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!since_) return std::nullopt;
    Ended e{now - *since_, failures_};
    since_.reset();
    told_.reset();
    untold_ = failures_ = 0;
    return e;
  }

  bool lasting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return since_.has_value();
  }

 private:
  const clock::duration every_;
  std::mutex mutex_;
  std::optional<clock::time_point> since_, told_;
  std::uint64_t untold_ = 0, failures_ = 0;
};

}  // namespace vorn
