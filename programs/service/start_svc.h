#pragma once
// The start command of vorn_svc: starts the driver service, the product's
// service and, when installed to start with them, the alert service, and asks
// the product to read its settings again.
#include <string>

#include "vorn/utility.h"
#include "winsys/service_manager.h"

// error, when given, gets the failure's code (0: the service was started but did not come to run).
bool start_service_by_name(const std::wstring& name, CClock& clock, std::uint32_t* error = nullptr);
bool start_service_and_wait(winsys::SC_HANDLE service, CClock& clock);
bool wait_service_running(winsys::SC_HANDLE service, CClock& clock);
bool send_refresh_control();
bool is_alert_service_installed();
// Whether the alert service is recorded to start automatically (not only when named).
bool alert_service_starts_with_product();
// The product's service that the start command could not start: told in
// log/vorn.log (standard error when that cannot be written) once per cause,
// which log/start_failure.status keeps until the product starts; vornservice
// status names it from there.
inline constexpr const char* kStartFailureFile = "start_failure.status";
std::string product_start_failure(std::uint32_t error);
void tell_product_start(bool started, std::uint32_t error);
void run_start_command(CClock& clock);
