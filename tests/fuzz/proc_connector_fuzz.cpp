// Datagrams of the kernel's process connector: whatever they hold, only
// forks, starts and exits are handed on and nothing is read past the datagram.
#include <linux/cn_proc.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "proc_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The kernel's datagrams are aligned as a netlink header is.
  std::vector<std::uint64_t> aligned((size + 7) / 8);
  if (size != 0) std::memcpy(aligned.data(), data, size);
  std::vector<proc_event> events;
  vorn::shield::proc_connector_events(reinterpret_cast<const char*>(aligned.data()), size, events);
  for (const proc_event& ev : events)
    FUZZ_CHECK(ev.what == proc_event::PROC_EVENT_EXEC || ev.what == proc_event::PROC_EVENT_EXIT ||
               ev.what == proc_event::PROC_EVENT_FORK);
  return 0;
}
