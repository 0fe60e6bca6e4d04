// What start and stop ask of the restore services (monitor_plc_restore_waits.cpp).
#include "monitor_plc_impl.h"

void CMonitorPLCImpl::release_all_restore_waiters() { release_all_restore_waiters(1); }
void CMonitorPLCImpl::stop_timers() { stop_restore_services(); }
