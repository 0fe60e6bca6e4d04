#pragma once
// The user-mode directory change monitor.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/arp.h"

using CTreewatchCallback = std::function<void(CARPPtr&)>;
using CTreewatchCallbackPtr = std::shared_ptr<CTreewatchCallback>;

// One watcher of one directory tree; each change reaches the callback as a
// record of source ARP_SRC_DIR_MONITOR.
class VORN_API CTreewatch {
 public:
  virtual ~CTreewatch() = default;
  virtual void set_monitor_dir(const std::wstring& dir) = 0;
  // Eight bits of the change filter; bit 0x80 stands for security changes.
  virtual void set_notify_flags(std::uint32_t flags) = 0;
  virtual void set_cache_size(std::uint32_t bytes) = 0;
  virtual void set_exclusion_check(bool on) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void set_event_callback(const CTreewatchCallbackPtr& callback) = 0;
};
using CTreewatchPtr = std::shared_ptr<CTreewatch>;

class VORN_API CTreewatchMgmt {
 public:
  virtual ~CTreewatchMgmt() = default;
  virtual CTreewatchPtr new_watcher() = 0;
};
