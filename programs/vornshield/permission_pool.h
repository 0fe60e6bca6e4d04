#pragma once
// The permission group's threads: one reader takes the held opens as the
// kernel queues them and answers at once what needs no decision (the
// product's own, a read-only open with a kept verdict, one the driver would
// not decide). The rest it asks of the driver itself, as the I/O manager
// would, without waiting: the port's reader, which reads host A's answer,
// finishes the decision and answers the kernel. The reader never waits on
// one caller: an open whose call cannot be read yet goes to a decision
// thread, which reads it again and asks in its turn; so do an open of the
// registry stand-in (its guard waits) and opens past the questions the
// reader may have out at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_batch.h"
#include "driver/filter_driver.h"
#include "failure_actions.h"
#include "file_marks.h"
#include "held_ops.h"
#include "kept_verdicts.h"
#include "process_facts.h"
#include "vorn/thread_annotations.h"
#include "wake_pipe.h"
#include "watchdog.h"

namespace vorn::shield {

struct PoolOptions {
  FailureActions failure;
  // Operations waiting for a decision thread; more get the full-queue action.
  std::size_t queue_limit = 1024;
  // Decision threads; 0: one per processor, at least 4 (each waits for the
  // driver's client while it decides).
  int workers = 0;
  // Questions the reader may have out at once; more wait for a decision
  // thread, and so do all while host A's socket holds half its buffer
  // unread: the reader's writes never wait on host A.
  std::size_t reader_questions = 32;
  // Held longer than the reply time-out plus this: the stuck-verdict action.
  std::chrono::milliseconds stuck_grace{1000};
  // How often a silent host A is told while its silence lasts.
  std::chrono::seconds silence_every{60};
  // How long a decision thread reads again the call of a thread that has
  // queued its event but not yet gone to sleep ("running"); past it the open
  // is taken as a possible write.
  std::chrono::milliseconds call_read_limit{2000};
  // Reads /proc/<tid>/syscall (nullopt: it cannot be read); unset: the
  // pool's own descriptors. Tests stand in for the kernel's answers.
  std::function<std::optional<std::string>(int tid)> syscall_text;
  // The registry stand-in's directory (its root keys' directories): the
  // product's protected keys there are guarded live; empty: not guarded.
  std::string registry_dir;
};

class CPermissionPool {
 public:
  using Logger = std::function<void(const std::string&)>;
  using OwnCheck = std::function<bool(int pid)>;
  CPermissionPool(drv::CFilterDriver& driver, Logger log, int group_fd, PoolOptions options,
                  CFileMarks& marks, CKeptVerdicts& kept, CProcessFacts& facts, OwnCheck products_own);
  ~CPermissionPool() { stop(); }
  bool start();
  void stop();
  std::uint64_t decided() const { return decided_.load(); }
  std::uint64_t kept_hits() const { return kept_hits_.load(); }

 private:
  enum class Next { answered, ask };
  void read_loop();
  void decide_loop();
  // What the reader gathers of the events it read together.
  struct ReadBatch {
    explicit ReadBatch(int group_fd) : answers(group_fd) {}
    // Their kept answers, written together.
    CAnswerBatch answers;
    // Files that no process held open for writing when the kernel was asked
    // after the events were read. An opener that would write took its write
    // access before its event came, and holds it while it waits for the
    // answer: one look answers for every event of the file read with it.
    std::vector<Inode> unwritten;
  };
  // Answers an open of a file whose read verdict is kept while no open
  // writes it, in batch; false: nothing answered.
  bool answer_kept(int fd, ReadBatch& batch);
  // Reads the open's call and answers what needs no decision; ask: it waits
  // for a decision thread.
  Next settle(const HeldPtr& op);
  Next settle_known(const HeldPtr& op);
  // keepable: host A let its allow be kept; every_open: for every open of the file.
  std::uint32_t decide(const HeldOp& op, bool* keepable, bool* every_open);
  // decide's parts: what is decided before the driver is asked (nullopt:
  // asked with r), and the answer from the driver's result.
  std::optional<std::uint32_t> before_asking(const HeldOp& op, drv::OpenRequest& r);
  std::uint32_t from_result(const drv::OpenResult& res, std::chrono::steady_clock::time_point asked,
                            bool* keepable, bool* every_open);
  // Asks the driver without waiting for its answer; false: a decision thread must.
  bool ask_from_reader(const HeldPtr& op);
  // The verdict kept where host A lets it be, the kernel answered, the open let go.
  void conclude(const HeldPtr& op, std::uint32_t response, bool keepable, bool every_open);
  std::optional<std::string> read_call(int tid);
  void answer(HeldOp& op, std::uint32_t response);
  void answer_now(int fd, std::uint32_t response);

  drv::CFilterDriver& driver_;
  Logger log_;
  const int fd_;
  const PoolOptions options_;
  CFileMarks& marks_;
  CKeptVerdicts& kept_;
  CProcessFacts& facts_;
  OwnCheck products_own_;
  CHeldOps held_;
  CWatchdog watchdog_;
  CWakePipe wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> decided_{0};
  std::atomic<std::uint64_t> kept_hits_{0};
  std::vector<std::thread> threads_;
  // Answers of the reader's questions finish the pool's work while it lives.
  struct Life {
    // Guards the pool an answer finishes its work with (none once stopped).
    vorn::Mutex mutex;
    CPermissionPool* pool VORN_GUARDED_BY(mutex) = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::atomic<std::size_t> reader_asking_{0};

  // /proc/<tid>/syscall kept open per thread (reader and decision threads share them).
  struct CallFile {
    explicit CallFile(int f) : fd(f) {}
    ~CallFile();
    CallFile(const CallFile&) = delete;
    CallFile& operator=(const CallFile&) = delete;
    int fd;
  };
  std::shared_ptr<CallFile> call_file(int tid);
  // Guards the kept descriptors by thread id.
  vorn::Mutex call_files_mutex_;
  std::map<int, std::shared_ptr<CallFile>> call_files_ VORN_GUARDED_BY(call_files_mutex_);
};

}  // namespace vorn::shield
