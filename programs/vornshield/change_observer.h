#pragma once
// The notification group's reader: renames, removals, creates, attribute
// changes and changes of content, which no open is held for, seen as they
// happen and told as the driver tells them afterwards (to client 2, and for
// names under rule list 1 to client 1, which puts them right). Changes under
// the guarded trees go to their keeper.
// A file a writer let through still holds (by a descriptor or a shared
// mapping, whose writes raise no event) is looked at every tenth of a second
// while it is held, and each change seen told at once. The files whose
// opens the kernel lets be (a writer's open of it is not seen) and those
// whose reads are kept and writes refused are swept: each looked at within
// a second however many there are, one let be held again when it changed,
// and a change told when a process has it mapped shared and writable (or,
// for a file whose writes are refused, when no event told it).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/filter_driver.h"
#include "file_marks.h"
#include "guarded_keeper.h"
#include "kept_verdicts.h"
#include "ordered_reports.h"
#include "process_facts.h"
#include "wake_pipe.h"

namespace vorn::shield {

class CChangeObserver {
 public:
  using Logger = std::function<void(const std::string&)>;
  using OwnCheck = std::function<bool(int pid)>;
  struct Options {
    // Removals of files told to host A at once (each waits for its answer);
    // every other change is told alone, in order.
    int report_workers = 4;
    std::string registry_dir;
  };
  CChangeObserver(drv::CFilterDriver& driver, Logger log, int notify_fd, Options options, CFileMarks& marks,
                  CKeptVerdicts& kept, CProcessFacts& facts, OwnCheck products_own);
  ~CChangeObserver() { stop(); }
  void start();
  // The keeper first (it reads guarded trees, whose opens are held), then the reader.
  void stop_keeper() { keeper_.stop(); }
  void stop();

  // Changes seen and reported so far.
  std::uint64_t observed() const { return observed_.load(); }
  CGuardedTrees& guarded() { return keeper_.trees(); }

 private:
  void read_loop();
  void on_events(const char* buf, std::size_t len);
  void report(std::uint64_t mask, int tid, const std::optional<std::string>& name,
              const std::optional<std::string>& old_name, const std::optional<std::string>& new_name);
  void writers_loop();
  // Looks at up to most swept files after `from` and tells the changes it
  // finds; returns where the next look begins.
  std::optional<Inode> sweep(const std::optional<Inode>& from, std::size_t most,
                             const std::function<void(int pid, const std::string& path)>& tell);

  drv::CFilterDriver& driver_;
  Logger log_;
  const int notify_fd_;
  const Options options_;
  CFileMarks& marks_;
  CKeptVerdicts& kept_;
  CProcessFacts& facts_;
  OwnCheck products_own_;
  CWakePipe wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> observed_{0};
  std::unique_ptr<COrderedReports> reports_;
  std::thread reader_;
  CGuardedKeeper keeper_;

  std::mutex writers_mutex_;
  std::condition_variable writers_cv_;
  bool writers_poked_ = false;
  // The writers' loop waits for anything to look at (no look is due).
  bool writers_idle_ = false;
  bool writers_stopping_ = false;
  std::thread writers_;
};

}  // namespace vorn::shield
