/*
 * Declares the exit object that waiting and requesting threads share; its constructor keeps just
 * the registry, and fill_all_sp sets the inherited pointers afterwards.
 */
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "all_sp.h"
#include "vorn/exit.h"

class CExitImpl : public CExit, public CAllSP {
 public:
  explicit CExitImpl(const CGlobalClsPtr& registry);
  void wait_exit() override;
  void request_exit(std::uint32_t reason) override;
  std::string exit_reason_text() override;
  void delayed_exit() override;
  bool is_exiting() override;

 private:
  CGlobalClsPtr registry_;
  std::mutex mutex_;
  std::condition_variable cv_;
  /* Set under mutex_ so a waiter cannot miss the wake; atomic so is_exiting can read it without
     locking. */
  std::atomic<bool> exiting_{false};
  std::uint32_t reason_ = 0;
};

std::shared_ptr<CExitImpl> make_exit_object(const CGlobalClsPtr& registry);
