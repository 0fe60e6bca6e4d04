#pragma once
// One pending answer of the master: a request thread waits on it, the IPC
// receive thread sets it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vorn/utility.h"

class CWaitARB {
 public:
  // How long a question waits unless the configuration says otherwise (two
  // fifths of the driver's 1-s time-out for the web server's reads: the
  // page's open may wait as much).
  static constexpr std::chrono::milliseconds kAnswerWait{400};

  explicit CWaitARB(CClockPtr clock, std::chrono::milliseconds wait = kAnswerWait)
      : clock_(std::move(clock)), wait_(wait) {}

  // Waits once, at most the answer wait on the clock service, for the answer; the
  // result stays "allow" (true) unless an answer refused. answered, when
  // given, tells whether the result came from an answer.
  bool wait_result(bool* answered = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!answered_) clock_->wait_for(cv_, lock, wait_, [this] { return answered_; });
    if (answered) *answered = answered_;
    return result_;
  }

  void set_result(bool allow) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = allow;
      answered_ = true;
    }
    cv_.notify_all();
  }

 private:
  CClockPtr clock_;
  std::chrono::milliseconds wait_;
  bool answered_ = false;
  bool result_ = true;
  std::mutex mutex_;
  std::condition_variable cv_;
};
