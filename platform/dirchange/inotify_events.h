#pragma once
// The events of one inotify read, walked without trusting their lengths: a
// header or name that runs past the bytes read ends the walk, and a name is
// taken up to its first NUL inside its own length.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorn::platform {

struct InotifyEvent {
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;  // empty for an event on the watched directory itself
};

// Calls fn(const InotifyEvent&) for each whole event in data. False when the
// bytes end inside an event (what came before it was handed over).
template <class F>
bool for_each_inotify_event(const void* data, std::size_t size, F&& fn) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    if (left < sizeof(inotify_event)) return false;
    inotify_event header;
    std::memcpy(&header, p, sizeof header);
    if (header.len > left - sizeof header) return false;
    const char* name = p + sizeof header;
    InotifyEvent ev{header.wd, header.mask, header.cookie, std::string_view(name, strnlen(name, header.len))};
    fn(static_cast<const InotifyEvent&>(ev));
    p += sizeof header + header.len;
    left -= sizeof header + header.len;
  }
  return true;
}

}  // namespace vorn::platform
