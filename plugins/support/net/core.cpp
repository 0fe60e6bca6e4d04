/*
 * Queues tasks for a small pool of threads and hands out the shared handler and transfer manager
 * under a lock. Core::post wraps a task so that what it throws is logged, and Workers::post queues
 * it in a State owned jointly by the pool and its threads. A thread takes the task out under the
 * lock and runs it after letting go. The threads start with the first post, not in the
 * constructor.
 */
#include "core.h"

#include <pthread.h>
#include <signal.h>

#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

namespace vorn::net {

// A count of 0 becomes 1, or tasks would be queued with no thread to take them.
Workers::Workers(unsigned count) : count_(count ? count : 1), state_(std::make_shared<State>()) {}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // A detached thread can still read stop afterwards, because it holds its own reference to the
  // State.
  for (auto& t : threads_) {
    // The last holder may let go on a worker itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void Workers::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    while (threads_.size() < count_) {
      threads_.emplace_back([st = state_] {
        block_sigpipe();
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock<std::mutex> lock(st->mutex);
            st->cv.wait(lock, [&] { return st->stop || !st->tasks.empty(); });
            // Tasks still queued when net shuts down are dropped.
            if (st->stop) return;
            job = std::move(st->tasks.front());
            st->tasks.pop_front();
          }
          // Runs without the lock, so other workers can take tasks meanwhile and the job may post
          // more.
          job();
        }
      });
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

Core::Core(std::function<CClockPtr()> clock, std::shared_ptr<CLog> log, Settings settings)
    : clock_(std::move(clock)), log_(std::move(log)), settings_(settings), workers_(settings.workers) {}

void Core::log(std::uint32_t level, const std::string& text) {
  if (log_) log_->log_at(level, vorn::log_id::NET, text);
}

void Core::set_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  handler_ = handler;
}

std::shared_ptr<CNetProactorActionOnAskData> Core::handler() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return handler_;
}

void Core::set_transfer_manager(const std::shared_ptr<CBytebargeTransferMgmt>& manager) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  transfer_manager_ = manager;
}

std::shared_ptr<CBytebargeTransferMgmt> Core::transfer_manager() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return transfer_manager_;
}

void Core::post(const std::string& tag, std::function<void()> task) {
  workers_.post([this, tag, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      log(vorn::log_level::ERROR, vorn::current_exception_text(tag));
    }
  });
}

// The mask belongs to the calling thread, so each thread has to call this for itself; a write to a
// closed socket then fails with an error instead.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vorn::net
