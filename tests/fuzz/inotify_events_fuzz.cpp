// inotify reads as the kernel hands them over: every name handed on lies
// inside the bytes read, after its event's header, and holds no NUL.
#include <cstdint>

#include "dirchange/inotify_events.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* last = begin;  // names come in order, each after a header
  vorn::platform::for_each_inotify_event(data, size, [&](const vorn::platform::InotifyEvent& ev) {
    FUZZ_CHECK(ev.name.find('\0') == std::string_view::npos);
    if (ev.name.empty()) return;
    FUZZ_CHECK(ev.name.data() >= last + sizeof(inotify_event));
    FUZZ_CHECK(ev.name.data() + ev.name.size() <= begin + size);
    last = ev.name.data() + ev.name.size();
  });
  return 0;
}
