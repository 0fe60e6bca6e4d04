#pragma once
// The process information cache of the driver link: process id -> value,
// text and image path, read once and refreshed in the background, dropping
// processes that have ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "vorn/arp.h"
#include "vorn/process_context.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

namespace vorn::kernbridge {

struct CSingleProcessInfo {
  std::uint32_t info_value = 0;
  std::string info_text;
  std::wstring image_path;
};
using CSingleProcessInfoPtr = std::shared_ptr<const CSingleProcessInfo>;

// How a process is read (the winchore process operations).
struct ProcessReader {
  std::function<std::uint32_t(std::uint32_t pid)> value;  // 0xFFFFFFFF: no such process
  std::function<std::string(std::uint32_t pid)> text;
  std::function<std::wstring(std::uint32_t pid)> image;
  std::function<std::set<std::uint32_t>()> running;
  std::function<std::string(const std::uint8_t* sid, std::size_t length)> user_of_sid;
};
// The command line read from an open /proc/<pid>/cmdline, its NULs as
// spaces; what was read when the process ends meanwhile.
std::string command_line_text(int fd);
// The reader of this machine: /proc (the value is the owner's uid, the text
// the command line; the SID field holds a uid).
ProcessReader proc_reader();

class CAutoRefreshProcessInfo : public std::enable_shared_from_this<CAutoRefreshProcessInfo> {
 public:
  CAutoRefreshProcessInfo(std::shared_ptr<CTunables> tunables, CClockPtr clock, ProcessReader reader,
                          std::function<void(const std::string&)> log_event = {});
  // Refreshes once and starts the refresh thread (one at a time).
  void start();
  void request_stop() { stop_requested_ = true; }
  // For one event message: the record's source process and its context's
  // value, text and user name; the process is the one the context names. A
  // process start report first drops what was kept of the reported process;
  // with read_source false that is all (nothing is read or kept).
  void fill(CARP& record, CProcessContext& context, const std::uint8_t* message, std::size_t size,
            bool read_source = true);
  CSingleProcessInfoPtr get(std::uint32_t pid);
  void forget(std::uint32_t pid);
  void refresh();
  std::size_t size() const;

 private:
  CSingleProcessInfoPtr read_process(std::uint32_t pid);
  void refresh_thread();

  std::shared_ptr<CTunables> tunables_;
  CClockPtr clock_;
  ProcessReader reader_;
  std::function<void(const std::string&)> log_event_;
  mutable std::shared_mutex map_lock_;
  std::shared_ptr<std::map<std::uint32_t, CSingleProcessInfoPtr>> processes_;
  std::mutex thread_mutex_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> started_{false};
};

}  // namespace vorn::kernbridge
