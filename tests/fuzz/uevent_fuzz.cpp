// Kernel uevents as the netlink socket delivers them.
#include <cstdint>
#include <string>

#include "winsys/device_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t type = 0;
  winsys::DEV_BROADCAST event;
  (void)winsys::uevent_to_device_event(std::string(reinterpret_cast<const char*>(data), size), type, event);
  return 0;
}
