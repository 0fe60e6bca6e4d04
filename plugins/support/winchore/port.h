#pragma once
// The driver's port for the driver link: the socket client behind CPort.
#include "vorn/winchore.h"

namespace vorn::winchore {

// Connects to the port's socket under the state directory (see
// platform/fltport); throws std::runtime_error when it cannot be reached or
// the driver refuses.
CPortPtr connect_port(const std::string& port_name, const CBufPtr& context, std::uint32_t receive_buffer,
                      CPortCallback callback, std::uint32_t threads);

}  // namespace vorn::winchore
