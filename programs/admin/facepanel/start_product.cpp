/*
 * Starts the services in a fixed order, sends the product its reload control before the alert
 * service is looked at, and folds the results into one answer.
 */
#include "start_product.h"

#include "admin_kit.h"
#include "vorn/trace.h"
#include "winsys/service_manager.h"

using namespace winsys;

namespace vorn::admin {

bool send_refresh_control() {
  const wchar_t* name = L"QEL_VORN";
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    report_error(234533, TRACE_TO_DEBUGGER, name);
    return false;
  }
  bool sent = false;
  SC_HANDLE service = OpenService(manager, name, SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
  if (!service) {
    report_error(57350, TRACE_TO_DEBUGGER, name);
  } else {
    SERVICE_STATUS status;
    // This call alone decides the result; a handle that fails to close is only reported.
    sent = ControlService(service, SERVICE_USER_CONTROL_RELOAD, &status);
    if (!sent) report_error(6234216, TRACE_TO_DEBUGGER, name);
    if (!CloseServiceHandle(service)) report_error(5633, TRACE_TO_DEBUGGER, nullptr);
  }
  if (!CloseServiceHandle(manager)) report_error(6533, TRACE_TO_DEBUGGER, nullptr);
  return sent;
}

bool start_product(CClock& clock) {
  bool ok = start_service(L"vornshield", clock);
  // The call stands left of && so that it runs even when ok is already false.
  ok = start_service(L"QEL_VORN", clock) && ok;
  ok = send_refresh_control() && ok;
  if (service_exists(L"QEL_ALERT")) ok = start_service(L"QEL_ALERT", clock) && ok;
  return ok;
}

}  // namespace vorn::admin
