// Questions the judgement of operation records asks a policy whose services
// are not in place yet; the answer keeps the decision order sound: nothing
// queued, no gate open.
#include <stdexcept>

#include "monitor_plc_impl.h"

// B only; without a smart-sync object there is nothing to queue for host A.
void CMonitorPLCImpl::put_need_sync_items(const CARPPtr&) {
  if (!is_b_policy()) throw std::runtime_error("Bad ab_flag! Only accept B policy.");
}

// No lock-dir gate is configured to open.
bool CMonitorPLCImpl::check_lock_dir_control(const CARPPtr&) {
  return false;
}
