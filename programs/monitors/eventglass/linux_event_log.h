#pragma once
// The reader of the Linux logs the OS event monitor watches (kinds 4 to 11):
// the line-numbered text logs under /var/log (boot.log, auth.log for
// secure, messages, syslog, cron.log, mail.log), the failed log-ins of btmp,
// and the kernel's records in /dev/kmsg. A text log that is missing is read
// from the systemd journal when one is kept, with its entries numbered like
// lines. Items carry the line (record) number as their value, so that the
// master can say where to go on; after a history read, monitoring goes on
// from where it ended, so that nothing written between the two is lost.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os_event_log.h"
#include "vorn/unique_fd.h"

namespace vorn::eventglass {

class CLinuxOSEventLog : public COSEventLog {
 public:
  struct Sources {
    std::filesystem::path log_dir = "/var/log";
    std::filesystem::path kmsg = "/dev/kmsg";
    bool journal = true;
  };
  explicit CLinuxOSEventLog(Sources sources);
  CLinuxOSEventLog() : CLinuxOSEventLog(Sources{}) {}

  // Called once when a kind's log cannot be found (and again after it was
  // found and went away): the monitor writes it as one status line.
  void set_note(std::function<void(OS_EVENT_LOG_TYPE, const std::string&)> note);

  void op0() override {}
  EventList get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) override;
  void monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) override;
  void stop_monitor(OS_EVENT_LOG_TYPE kind) override;

  // The text log files of a kind, in the order they are looked for.
  static std::vector<std::string> file_names(OS_EVENT_LOG_TYPE kind);

 private:
  // Where a kind's reading stands: the file (device, inode), the bytes and
  // lines read from it (or the journal cursor and entries).
  struct Position {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t offset = 0;
    std::uint64_t number = 0;
    std::string cursor;
  };
  struct KindState {
    std::mutex mutex;
    std::atomic<bool> stop{false};
    vorn::UniqueFd wake;  // eventfd written by stop_monitor
    Position position;
    bool noted_missing = false;
  };

  KindState& state(OS_EVENT_LOG_TYPE kind);
  std::optional<std::filesystem::path> find_file(OS_EVENT_LOG_TYPE kind);
  void note_missing(OS_EVENT_LOG_TYPE kind, const std::string& what);
  bool journal_kept();

  EventList text_history(OS_EVENT_LOG_TYPE kind, const std::filesystem::path& file, std::uint64_t start);
  EventList btmp_history(const std::filesystem::path& file, std::uint64_t start);
  EventList kmsg_history(std::uint64_t start);
  EventList journal_history(OS_EVENT_LOG_TYPE kind, std::uint64_t start);
  void monitor_file(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback);
  void monitor_kmsg(const NewEventCallback& callback);
  void monitor_journal(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback);
  // Blocks until something happens on fd (or, without one, nothing but a
  // stop); false when the kind was stopped.
  bool wait(OS_EVENT_LOG_TYPE kind, int fd);

  Sources sources_;
  std::function<void(OS_EVENT_LOG_TYPE, const std::string&)> note_;
  std::mutex note_mutex_;
  std::array<KindState, 12> states_;
};

}  // namespace vorn::eventglass
