#pragma once
// The service side of vorn_svc: service main, control handler, status reports.
#include <cstdint>
#include <memory>

#include "product_kernel.h"
#include "winsys/service_manager.h"

void service_main(std::uint32_t argc, wchar_t** argv);
std::uint32_t service_ctrl_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                   void* context);
void report_service_status(std::uint32_t state, std::uint32_t wait_hint);

// The process-wide kernel (set by service_main; tests set their own).
std::shared_ptr<CProductKernel> service_kernel();
void set_service_kernel(std::shared_ptr<CProductKernel> kernel);
// The process's exit status once service_main has returned: not 0 when the
// product did not start, so that a service manager shows the failure.
int service_exit_status();
// The status record as last filled in.
winsys::SERVICE_STATUS service_status();
