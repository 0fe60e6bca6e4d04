// What start, stop and the interval task ask of services that are not part
// of the engine yet (the schedules, the smart HDB request) do nothing until
// their service replaces them here; the restore services are in restore_waits.cpp.
#include "monitor_plc_impl.h"

void CMonitorPLCImpl::start_sync_services() { start_restore_services(); }
void CMonitorPLCImpl::register_scheduled_tasks(bool) {}
void CMonitorPLCImpl::release_all_restore_waiters() { release_all_restore_waiters(1); }
void CMonitorPLCImpl::stop_timers() { stop_restore_services(); }
void CMonitorPLCImpl::interval_task_host_a() {}
