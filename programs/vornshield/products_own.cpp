#include "products_own.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "driver/driver_core.h"
#include "proc_events.h"
#include "process_facts.h"

namespace vorn::shield {

namespace {
// This process's id, asked of the kernel once (every held open asks whose it
// is); a forked child asks again.
std::atomic<int> g_own_pid{0};

int own_pid() {
  int pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid > 0) return pid;
  static const bool reset_in_children =
      ::pthread_atfork(nullptr, nullptr, [] { g_own_pid.store(0, std::memory_order_relaxed); }) == 0;
  pid = static_cast<int>(::getpid());
  if (reset_in_children) g_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}
}  // namespace

bool is_products_own(const drv::CDriverCore& core, const std::vector<int>& ancestry) {
  // This daemon itself, but not what started it.
  if (!ancestry.empty() && ancestry.front() == own_pid()) return true;
  for (int p : ancestry)
    if (core.is_client_process(static_cast<std::uint64_t>(p))) return true;
  return false;
}

bool is_products_own(const drv::CDriverCore& core, int pid) {
  std::vector<int> ancestry;
  for (int p = pid; p > 1 && static_cast<int>(ancestry.size()) < kMostAncestors; p = process_parent(p))
    ancestry.push_back(p);
  return is_products_own(core, ancestry);
}

}  // namespace vorn::shield
