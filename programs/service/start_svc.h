#pragma once
// The start command of vorn_svc: starts the driver service, the product's
// service and, when installed to start with them, the alert service, and asks
// the product to read its settings again.
#include <string>

#include "vorn/utility.h"
#include "winsys/service_manager.h"

bool start_service_by_name(const std::wstring& name, CClock& clock);
bool start_service_and_wait(winsys::SC_HANDLE service, CClock& clock);
bool wait_service_running(winsys::SC_HANDLE service, CClock& clock);
bool send_refresh_control();
bool is_alert_service_installed();
// Whether the alert service is recorded to start automatically (not only when named).
bool alert_service_starts_with_product();
void run_start_command(CClock& clock);
