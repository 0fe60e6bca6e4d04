// What start, stop and the interval task ask of services that are not part
// of the engine yet (the smart HDB request) does nothing until its service
// replaces it here; the restore services are in restore_waits.cpp.
#include "monitor_plc_impl.h"

void CMonitorPLCImpl::release_all_restore_waiters() { release_all_restore_waiters(1); }
void CMonitorPLCImpl::stop_timers() { stop_restore_services(); }
void CMonitorPLCImpl::interval_task_host_a() {}
