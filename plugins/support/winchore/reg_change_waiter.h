#pragma once
// The registry change waiter of winchore_make_reg_waiter, on the registry stand-in.
#include <atomic>
#include <memory>
#include <string>

#include "vorn/winchore.h"
#include "winsys/registry.h"

namespace vorn::winchore {

class CRegKeyWaiter : public CRegChangeWaiter {
 public:
  void op1(const std::string& key_path, std::uint32_t flags) override;
  // Calls that went on to block for a change: tests learn from it that the
  // other thread waits, instead of guessing from a pause.
  int waits_begun() const { return waits_begun_.load(); }
  // Ends a blocked call and every later one at once (for shutting down).
  void cancel() { wait_.cancel(); }

 private:
  std::string path_;
  // What is watched: the key itself, or its nearest existing ancestor while
  // the key is missing (a path of the hive; empty for the hive's root).
  std::wstring watched_;
  bool armed_ = false;
  winsys::RegChangeWait wait_;
  std::atomic<int> waits_begun_{0};
};

}  // namespace vorn::winchore
