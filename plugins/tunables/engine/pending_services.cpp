// What start, stop and the interval task ask of services that are not part
// of the engine yet: the link to host B and the restore time-out timer, the
// schedules, the restore waiters, the smart HDB request. Each does nothing
// until its service replaces it here.
#include "monitor_plc_impl.h"

void CMonitorPLCImpl::release_all_restore_waiters() {}
void CMonitorPLCImpl::stop_timers() {}
void CMonitorPLCImpl::interval_task_host_a() {}
