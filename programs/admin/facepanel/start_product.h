#pragma once
// What the user-interaction program does once it may: start the driver, the
// product and the alert service and have the product read its settings.
#include "vorn/utility.h"

namespace vorn::admin {

// Control 180 to QEL_VORN; false (reported) when it cannot be sent.
bool send_refresh_control();
// Every step runs whatever the earlier ones gave; true when all succeeded
// (the alert service counts only when it is installed).
bool start_product(CClock& clock);

}  // namespace vorn::admin
