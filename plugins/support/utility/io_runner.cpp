/*
 * Runs handlers on a pool of threads around one asio io_context and makes timers whose deadlines
 * are read from a clock service. The runner asks a callback for the clock whenever it makes a
 * timer, and shares ownership of the io_context with its timers and threads. A wait is one or more
 * asio sleeps: each wake-up compares the deadline with the clock, then sleeps again or calls the
 * handler. Set the deadline before starting the wait.
 */
#include "timing.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

namespace {

// The deadline is kept on the clock service; the asio timer only sleeps in
// slices the clock allows (all of it on the real clock) and looks again.
class CIoTimerImpl : public CIoTimer, public std::enable_shared_from_this<CIoTimerImpl> {
 public:
  CIoTimerImpl(std::shared_ptr<asio::io_context> io, CClockPtr clock)
      : io_(std::move(io)), timer_(*io_), clock_(std::move(clock)) {}
  // The clock was handed this pointer when slices were asked for; it is told here that the timer
  // ended without expiring.
  ~CIoTimerImpl() override { clock_->timer_ended(this, false); }

  void io_timer_expires_after(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = clock_->steady_now() + d;
    // A new deadline ends a pending wait with operation_aborted, as on an asio timer; the caller
    // has to start another wait.
    if (waiting_) abort_locked();
  }

  void io_timer_async_wait(handler h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The two flags describe a single wait, so begin the next one only when the handler of the
    // last has been called.
    waiting_ = true;
    aborted_ = false;
    arm_locked(std::move(h));
  }

  void io_timer_cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_) abort_locked();
  }

 private:
  void abort_locked() {
    // cancel cannot recall a completion that is already queued as a success; the flag lets
    // on_slice report that one as aborted too.
    aborted_ = true;
    timer_.cancel();
  }

  // The caller holds mutex_. The cast drops fractions of a millisecond, so a last 0.4 ms becomes a
  // zero sleep and on_slice arms again until the clock reaches the deadline.
  void arm_locked(handler h) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_->steady_now());
    if (remaining.count() < 0) remaining = std::chrono::milliseconds(0);
    timer_.expires_after(clock_->timer_slice_for(this, remaining));
    // A pending wait does not keep the timer alive: if the timer is destroyed first, the handler
    // is dropped without being called.
    std::weak_ptr<CIoTimerImpl> weak = weak_from_this();
    timer_.async_wait([weak, h = std::move(h)](const boost::system::error_code& ec) mutable {
      if (auto self = weak.lock()) self->on_slice(ec, std::move(h));
    });
  }

  void on_slice(const boost::system::error_code& ec, handler h) {
    boost::system::error_code result = ec;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ec && !aborted_ && clock_->steady_now() < deadline_) {
        arm_locked(std::move(h));
        return;
      }
      if (aborted_) result = asio::error::operation_aborted;
      waiting_ = false;
      aborted_ = false;
    }
    // The lock is released and the flags are cleared by now, because the handler may start a new
    // wait on this same timer and the mutex is not recursive.
    clock_->timer_ended(this, !result);
    h(result);
  }

  std::mutex mutex_;
  // Kept alive by every timer made on it.
  std::shared_ptr<asio::io_context> io_;
  // Declared after io_, so it is built on a live service and destroyed before this hold on it is
  // given up.
  asio::steady_timer timer_;
  CClockPtr clock_;
  CClock::steady_point deadline_{};
  bool waiting_ = false;
  bool aborted_ = false;
};

class CIoRunnerImpl : public CIoRunner {
 public:
  CIoRunnerImpl(std::uint32_t concurrency, std::function<CClockPtr()> clock_of)
      : io_(std::make_shared<asio::io_context>(static_cast<int>(concurrency ? concurrency : 1))),
        clock_of_(std::move(clock_of)) {}
  ~CIoRunnerImpl() override { io_runner_stop(); }

  void io_runner_start(std::uint32_t threads) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The work guard keeps run() from returning while no handler is queued. Each thread holds its
    // own reference to the service.
    if (!work_) work_.emplace(io_->get_executor());
    for (std::uint32_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([io = io_] { io->run(); });
  }

  void io_runner_stop() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.reset();
      io_->stop();
      // Taking the threads out under the lock and joining them outside it lets a running handler
      // call start or stop without a deadlock. A repeated stop finds an empty list.
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      // A handler that drops the last holder of its runner stops it from its
      // own thread; that thread keeps the service alive until it returns.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

  asio::io_context& io_runner_service() override { return *io_; }

  CIoTimerPtr io_runner_make_timer() override { return std::make_shared<CIoTimerImpl>(io_, clock_of_()); }

 private:
  std::shared_ptr<asio::io_context> io_;
  std::function<CClockPtr()> clock_of_;
  std::mutex mutex_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace vorn {
CIoRunnerPtr make_io_runner(std::uint32_t concurrency, std::function<CClockPtr()> clock_of) {
  return std::make_shared<CIoRunnerImpl>(concurrency, std::move(clock_of));
}
}  // namespace vorn
