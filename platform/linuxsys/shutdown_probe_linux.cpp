// Whether the system is going down, for a service that receives SIGTERM:
// systemd's own state, asked on its private socket (root's, still there when
// the system bus may have stopped already), else on the system bus. Without
// systemd, or when it does not answer, a SIGTERM stops the service alone.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "linuxsys/systemd.h"

namespace linuxsys {

namespace {

constexpr std::uint64_t kAnswerWithinUs = 1000000;

// "stopping" while the manager takes the system down; empty when not known.
std::string system_state(sd_bus* bus) {
  sd_bus_set_method_call_timeout(bus, kAnswerWithinUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* state = nullptr;
  const int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "SystemState", &error, &state);
  sd_bus_error_free(&error);
  std::string out = r >= 0 && state ? state : "";
  std::free(state);
  return out;
}

}  // namespace

bool system_is_shutting_down() {
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) return false;
  std::string state;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) >= 0) {
    if (sd_bus_set_address(bus, "unix:path=/run/systemd/private") >= 0 && sd_bus_start(bus) >= 0)
      state = system_state(bus);
    sd_bus_flush_close_unref(bus);
  }
  if (state.empty() && sd_bus_open_system(&bus) >= 0) {
    state = system_state(bus);
    sd_bus_flush_close_unref(bus);
  }
  return state == "stopping";
}

}  // namespace linuxsys
