#include "products_own.h"

#include <unistd.h>

#include "driver/driver_core.h"
#include "proc_events.h"
#include "process_facts.h"

namespace vorn::shield {

bool is_products_own(const drv::CDriverCore& core, const std::vector<int>& ancestry) {
  // This daemon itself, but not what started it.
  if (!ancestry.empty() && ancestry.front() == static_cast<int>(::getpid())) return true;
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
