// The lock-dir control of RW-Switch policies: the gates say whether they
// govern an operation, the lever whether the lock is open now.
#include "monitor_plc_impl.h"
#include "vorn/log_ids.h"
#include "vorn/xlever.h"

bool CMonitorPLCImpl::check_lock_dir_control(const CARPPtr& record) {
  if (!is_a_policy() || settings_.dir_update_method != 1) return false;
  bool governed = settings_.time_gate && settings_.time_gate->gate_governs(record);
  if (!governed) governed = settings_.wicket && settings_.wicket->gate_governs(record);
  if (!governed) return false;
  auto lever = registry_->get_xlever();
  if (lever && lever->xlever_is_active()) return true;
  log_policy_line(translate("Lock dir control is enabled. Time gate or wicket are both disabled."),
                  vorn::log_id::POLICY_A, vorn::log_level::DEBUG);
  return false;
}
