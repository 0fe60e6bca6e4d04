#include "permission_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "thread_guard.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/registry_paths.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {

// The path an open's descriptor names: one readlink, where the library's
// read_symlink first asks the link's length with an lstat of its own.
std::string path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof path) return std::string(path, static_cast<std::size_t>(n));
  // Longer than the buffer: read whole.
  std::error_code ec;
  std::string whole = std::filesystem::read_symlink(link, ec).string();
  return ec ? std::string() : whole;
}
constexpr std::uint32_t kGenericRead = 0x120089, kGenericWrite = 0x120116;
// Call files kept open at most (one per thread seen lately).
constexpr std::size_t kMostCallFiles = 256;
// A thread still "running" is read again: first after a yield (a timed
// sleep costs far more than its wait), past this many after short sleeps.
constexpr int kYieldsFirst = 32;
constexpr auto kCallReadPause = std::chrono::microseconds(50);

// The flags field of an openat2 `how` in the caller's memory.
std::optional<std::uint64_t> read_how(int tid, std::uint64_t address) {
  std::uint64_t flags = 0;
  iovec local{&flags, sizeof flags}, remote{reinterpret_cast<void*>(address), sizeof flags};
  if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof flags))
    return std::nullopt;
  return flags;
}

// Whether any process holds the file of the event's descriptor (of status
// st) open for writing now, as the kernel counts the file's writers: a read
// lease is granted only while none does (see open_intent). The lease is
// dropped at once; a writer's open that comes meanwhile breaks it and waits
// for the drop, and its signal is one ignored (the default, SIGIO, would end
// the daemon). nullopt: no lease can be had there (another kind of file
// system or file, leases turned off).
std::optional<bool> writers_hold(int fd, const struct stat& st) {
  // No open of a directory writes or truncates it: the kernel refuses those first.
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode) || ::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// Whether no process holds the regular file of the event's descriptor open
// for writing, as writers_hold tells it, with the read lease left in place
// to save a call: the descriptor's close drops it, so the descriptor is
// closed before the open is answered (a writer's open meanwhile waits for
// that close alone).
bool none_writes(int fd) {
  return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

std::optional<bool> writers_hold(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return writers_hold(fd, st);
}

OpenIntent intent_of(int tid, int fd, const std::optional<std::string>& text) {
  if (!text) return open_intent(std::nullopt, nullptr);
  return open_intent(
      std::string_view(*text), [tid](std::uint64_t address) { return read_how(tid, address); },
      [fd] { return writers_hold(fd); });
}
}  // namespace

CPermissionPool::CallFile::~CallFile() {
  ::close(fd);
}

CPermissionPool::CPermissionPool(CFilterDriver& driver, Logger log, int group_fd, PoolOptions options,
                                 CFileMarks& marks, CKeptVerdicts& kept, CProcessFacts& facts,
                                 OwnCheck products_own)
    : driver_(driver),
      log_(std::move(log)),
      fd_(group_fd),
      options_(std::move(options)),
      marks_(marks),
      kept_(kept),
      facts_(facts),
      products_own_(std::move(products_own)),
      held_(options_.queue_limit),
      watchdog_(driver_, log_, held_, options_.failure.stuck_verdict, options_.stuck_grace,
                [this](HeldOp& op, std::uint32_t response) { answer(op, response); }, options_.silence_every) {}

bool CPermissionPool::start() {
  if (!wake_.open()) {
    log_(std::string("fanotify backend: ") + std::strerror(errno));
    return false;
  }
  {
    vorn::Lock lock(life_->mutex);
    life_->pool = this;
  }
  watchdog_.start();
  const int workers = options_.workers > 0
                          ? options_.workers
                          : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < workers; ++i)
    threads_.emplace_back([this] { run_guarded("decision thread", [this] { decide_loop(); }); });
  threads_.emplace_back([this] { run_guarded("permission reader", [this] { read_loop(); }); });
  return true;
}

void CPermissionPool::stop() {
  if (stopping_.exchange(true)) return;
  wake_.wake();
  watchdog_.stop();  // stops the held operations too: the decision threads end
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  {
    // An answer that comes later finds no pool.
    vorn::Lock lock(life_->mutex);
    life_->pool = nullptr;
  }
  // What is still held is let through when the group closes.
  for (auto& op : held_.drain()) ::close(op->fd);
  {
    vorn::Lock lock(call_files_mutex_);
    call_files_.clear();
  }
  wake_.close();
}

void CPermissionPool::read_loop() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    if (!wake_.wait_readable(fd_) || stopping_) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    // The kept answers of the events read together are written together;
    // before any other open is looked at, so that none waits on that.
    ReadBatch batch(fd_);
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n)) {
      if (md->vers != FANOTIFY_METADATA_VERSION || md->fd == FAN_NOFD) continue;
      if (!(md->mask & FAN_OPEN_PERM)) {
        ::close(md->fd);
        continue;
      }
      try {
        if (answer_kept(md->fd, batch)) continue;
      } catch (const std::exception&) {
        // Asked as any other open.
      }
      batch.answers.flush();
      auto op = std::make_shared<HeldOp>();
      op->fd = md->fd;
      op->tid = md->pid;
      op->since = std::chrono::steady_clock::now();
      op->pid = facts_.process_of(op->tid, &op->uid);
      // The product's own processes, and what they launch (the web-shell
      // scanner reads each script a rescan reads; restores, syncs), are let
      // through at once: a decision that makes the product open a protected
      // file must not wait for a decision thread of its own.
      if (products_own_(op->pid)) {
        answer_now(op->fd, FAN_ALLOW);
        continue;
      }
      try {
        if (settle(op) == Next::answered || ask_from_reader(op)) continue;
      } catch (const std::exception&) {
        answer(*op, response_of(options_.failure.decision_error, driver_.core().switches()));
        ::close(op->fd);
        continue;
      }
      if (!held_.push(op, watchdog_.due(*op, driver_.core().switches()))) {
        answer(*op, response_of(options_.failure.full_queue, driver_.core().switches()));
        ::close(op->fd);
      }
    }
  }
}

bool CPermissionPool::answer_kept(int fd, ReadBatch& batch) {
  // A kept read verdict answers an open that holds no write access without
  // its call read, before anything else is looked up (whoever opens, the
  // answer is the same): the kernel takes an open's write access before it
  // asks (see open_intent), and reading the call waits for the opener to
  // leave its CPU. The one open that changes a file and takes none before
  // the answer, read-only with O_TRUNC, truncates it as a truncate by path
  // would: seen, and put back.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const Inode inode = inode_of(st);
  const bool unwritten =
      std::find(batch.unwritten.begin(), batch.unwritten.end(), inode) != batch.unwritten.end();
  switch (kept_.allows_at_once_unwritten(inode, identity_of(st), unwritten)) {
    case CKeptVerdicts::AtOnce::no:
      return false;
    case CKeptVerdicts::AtOnce::unknown_writers:
      if (!none_writes(fd)) return false;
      break;
    case CKeptVerdicts::AtOnce::no_writers:
      break;
  }
  if (!unwritten) batch.unwritten.push_back(inode);
  ++kept_hits_;
  ++decided_;
  ::close(fd);
  batch.answers.add(fd, FAN_ALLOW);
  return true;
}

CPermissionPool::Next CPermissionPool::settle(const HeldPtr& op) {
  op->intent = intent_of(op->tid, op->fd, read_call(op->tid));
  if (op->intent == OpenIntent::not_yet) {
    // Its thread queued the event and has not gone to sleep for the answer
    // yet: a decision thread reads its call again. Until then an open by the
    // web server's account is timed as its reads are.
    const Switches switches = driver_.core().switches();
    op->web_read = switches.web_uid != kNoWebAccount && op->uid == switches.web_uid;
    return Next::ask;
  }
  return settle_known(op);
}

CPermissionPool::Next CPermissionPool::settle_known(const HeldPtr& op) {
  const Switches switches = driver_.core().switches();
  const bool write = op->write();
  // Read-only opens the driver would not decide (post-create switch 1) are
  // let through here.
  const bool ask = write || switches.post_create_switch == 0;
  if (!ask) {
    answer_now(op->fd, FAN_ALLOW);
    return Next::answered;
  }
  struct stat st {};
  const bool looked = ::fstat(op->fd, &st) == 0;
  const bool regular = kept_.enabled() && looked && S_ISREG(st.st_mode);
  op->inode = inode_of(st);
  op->identity = identity_of(st);
  // A write-intent open drops the file's kept verdict before anything else;
  // a read-only open of a file whose verdict host A let be kept, and that is
  // unchanged since, is answered here.
  if (regular && write) kept_.drop_inode(op->inode);
  if (regular && !write) {
    const KeptAnswer kept = kept_.allows(op->inode, op->identity, op->kept_generation);
    if (kept == KeptAnswer::allow) {
      ++kept_hits_;
      answer_now(op->fd, FAN_ALLOW);
      return Next::answered;
    }
    op->keep_candidate = true;
    op->asked_again = kept == KeptAnswer::ask;
    op->read_ns = realtime_ns();
  }
  // The web server's reads wait a short time only (failure_actions.md).
  op->web_read = !write && switches.web_uid != kNoWebAccount && op->uid == switches.web_uid;
  if (op->web_read && watchdog_.web_silent()) {
    answer(*op, response_of(options_.failure.stuck_verdict, switches));
    watchdog_.note_web_unanswered(1, switches);
    if (!watchdog_.take_probe()) {
      ::close(op->fd);
      return Next::answered;
    }
    op->probe = true;
  }
  op->path = path_of_fd(op->fd);
  // Judged by the file, not by the name it was reached through.
  if (looked && S_ISREG(st.st_mode)) op->path = marks_.judged_name(op->fd, op->inode, op->path, op->replaced);
  return Next::ask;
}

void CPermissionPool::decide_loop() {
  while (HeldPtr op = held_.take()) {
    if (op->intent == OpenIntent::not_yet) {
      // Its thread sleeps soon (it cannot go on without the answer); one
      // preempted on a busy machine may stay "running" for a while.
      const auto limit = op->since + options_.call_read_limit;
      for (int attempt = 0; op->intent == OpenIntent::not_yet; ++attempt) {
        if (attempt < kYieldsFirst) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(kCallReadPause);
        }
        op->intent = intent_of(op->tid, op->fd, read_call(op->tid));
        if (op->intent == OpenIntent::not_yet && (std::chrono::steady_clock::now() >= limit || stopping_))
          op->intent = OpenIntent::unknown;
      }
      Next next = Next::ask;
      try {
        next = settle_known(op);
      } catch (const std::exception&) {
        op->path.clear();
      }
      if (next == Next::answered) {
        held_.done(op);
        continue;
      }
    }
    std::uint32_t response;
    bool keepable = false, every_open = false;
    try {
      response = op->answered && !op->probe ? FAN_ALLOW : decide(*op, &keepable, &every_open);
    } catch (...) {
      response = response_of(options_.failure.decision_error, driver_.core().switches());
    }
    conclude(op, response, keepable, every_open);
  }
}

void CPermissionPool::conclude(const HeldPtr& op, std::uint32_t response, bool keepable, bool every_open) {
  // Kept before the answer: the opener's next open may follow at once.
  if (keepable && response == FAN_ALLOW && op->keep_candidate)
    kept_.keep(op->inode, op->identity, op->kept_generation, op->read_ns, every_open, op->fd, op->path);
  if (op->asked_again) kept_.asked_again(op->inode, op->identity, response == FAN_ALLOW, keepable);
  if (op->probe) watchdog_.probe_done();
  answer(*op, response);
  held_.done(op);
  ::close(op->fd);
}

bool CPermissionPool::ask_from_reader(const HeldPtr& op) {
  // A call still to be read, and the registry guard (it waits for its
  // client): a decision thread asks.
  if (op->intent == OpenIntent::not_yet) return false;
  // Host A does not keep up (stopped, say): the reader writes nothing that
  // could wait for it.
  if (!driver_.core().client_takes_at_once(1) && driver_.core().client_present(1)) return false;
  if (op->write() && !options_.registry_dir.empty() && marks_.under_registry(op->path)) return false;
  // Bounded by the queue's limit as well: its full-queue action holds for
  // what would be more than it lets wait.
  if (reader_asking_.fetch_add(1) >= std::min(options_.reader_questions, options_.queue_limit)) {
    --reader_asking_;
    return false;
  }
  held_.track(op, watchdog_.due(*op, driver_.core().switches()));
  OpenRequest r;
  std::optional<std::uint32_t> settled;
  try {
    settled = op->answered && !op->probe ? std::optional<std::uint32_t>(FAN_ALLOW) : before_asking(*op, r);
  } catch (...) {
    settled = response_of(options_.failure.decision_error, driver_.core().switches());
  }
  if (settled) {
    conclude(op, *settled, false, false);
    --reader_asking_;
    return true;
  }
  const auto asked = std::chrono::steady_clock::now();
  driver_.create_async(r, [life = life_, op, asked](drv::OpenResult res) {
    vorn::Lock lock(life->mutex);
    CPermissionPool* pool = life->pool;
    if (!pool) return;  // stopped: its close let the open through
    std::uint32_t response;
    bool keepable = false, every_open = false;
    try {
      response = pool->from_result(res, asked, &keepable, &every_open);
    } catch (...) {
      response = response_of(pool->options_.failure.decision_error, pool->driver_.core().switches());
    }
    pool->conclude(op, response, keepable, every_open);
    --pool->reader_asking_;
  });
  return true;
}

std::uint32_t CPermissionPool::decide(const HeldOp& op, bool* keepable, bool* every_open) {
  OpenRequest r;
  if (const auto settled = before_asking(op, r)) return *settled;
  const auto asked = std::chrono::steady_clock::now();
  const OpenResult res = driver_.create(r);
  return from_result(res, asked, keepable, every_open);
}

std::optional<std::uint32_t> CPermissionPool::before_asking(const HeldOp& op, OpenRequest& r) {
  const Switches switches = driver_.core().switches();
  if (options_.failure.lost_link != FailAction::no_client_verdict && !driver_.core().client_present(1))
    return response_of(options_.failure.lost_link, switches);
  if (op.path.empty()) throw std::runtime_error("the file's name cannot be read");
  const bool write = op.write();
  r.pid = static_cast<std::uint64_t>(op.pid);
  r.name = winsys::to_u16(vorn::from_utf8(op.path));
  // A write under a protected registry key: the registry guard decides
  // (clients pass; while one is present, others are refused and client 1
  // is told of the key).
  if (write && !options_.registry_dir.empty() && marks_.under_registry(op.path)) {
    if (const auto key = winsys::registry_key_of(options_.registry_dir, op.path)) {
      RegistryOp reg;
      reg.notify_class = RegNtPreSetValueKey;
      reg.key_object_name = *key;
      return driver_.guards().registry(r.pid, reg) == STATUS_ACCESS_DENIED ? FAN_DENY : FAN_ALLOW;
    }
  }
  // The event came from a marked directory, but the file may have left the
  // protected tree since: told of a new file by its create notice, which can
  // overtake the open's event, the product moves it into its evidence
  // directory. Under no rule now, the driver would let it through unasked;
  // a write-type open of a file that was protected when opened is refused.
  // A file that was protected when opened and another stands at its path
  // now (put back since): no longer protected.
  if (write && !marks_.under_held_rules(r.name)) return op.replaced ? FAN_ALLOW : FAN_DENY;
  struct stat st {};
  ::fstat(op.fd, &st);
  r.desired_access = write ? kGenericWrite : kGenericRead;
  r.disposition = op.intent == OpenIntent::write_truncate ? FILE_OVERWRITE_IF : FILE_OPEN;
  r.directory = S_ISDIR(st.st_mode);
  return std::nullopt;
}

std::uint32_t CPermissionPool::from_result(const OpenResult& res, std::chrono::steady_clock::time_point asked,
                                           bool* keepable, bool* every_open) {
  const Switches switches = driver_.core().switches();
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto reply_timeout = std::chrono::milliseconds(switches.reply_timeout_ms);
  // Only host A's own reply tells that it answers; a verdict of the driver's
  // (kept, no client, time-out) does not.
  if (res.client1_replied && took < reply_timeout) watchdog_.answered_in_time(took < web_read_hold(switches));
  // The driver gave its no-client verdict after the reply time-out; a
  // setting of its own may answer otherwise.
  if (options_.failure.stuck_verdict != FailAction::no_client_verdict && took >= reply_timeout)
    return response_of(options_.failure.stuck_verdict, switches);
  const bool allowed = nt_success(res.status) && res.status != STATUS_REPARSE;
  if (keepable) *keepable = allowed && res.keepable;
  if (every_open) *every_open = allowed && res.every_open_passes;
  return allowed ? FAN_ALLOW : FAN_DENY;
}

std::shared_ptr<CPermissionPool::CallFile> CPermissionPool::call_file(int tid) {
  vorn::Lock lock(call_files_mutex_);
  auto it = call_files_.find(tid);
  if (it != call_files_.end()) return it->second;
  if (call_files_.size() >= kMostCallFiles) call_files_.clear();
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto kept = std::make_shared<CallFile>(fd);
  call_files_[tid] = kept;
  return kept;
}

// A thread that died or whose id was reused fails the read on the kept
// descriptor: open again once. A descriptor dropped meanwhile stays open
// until its last reader is done.
std::optional<std::string> CPermissionPool::read_call(int tid) {
  if (options_.syscall_text) return options_.syscall_text(tid);
  char text[256];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto file = call_file(tid);
    if (!file) return std::nullopt;
    const ssize_t got = ::pread(file->fd, text, sizeof text - 1, 0);
    if (got > 0) return std::string(text, static_cast<std::size_t>(got));
    vorn::Lock lock(call_files_mutex_);
    auto it = call_files_.find(tid);
    if (it != call_files_.end() && it->second == file) call_files_.erase(it);
  }
  return std::nullopt;
}

void CPermissionPool::answer_now(int fd, std::uint32_t response) {
  // Counted first: the caller, let go, may read the count at once.
  ++decided_;
  fanotify_response r{fd, response};
  (void)!::write(fd_, &r, sizeof r);
  ::close(fd);
}

void CPermissionPool::answer(HeldOp& op, std::uint32_t response) {
  if (op.answered.exchange(true)) return;
  // Known before the opener can write: its changes are told at its close.
  // A possible write (its intent unread) is no known writer: its changes
  // are told as they come.
  if (response == FAN_ALLOW && (op.intent == OpenIntent::write || op.intent == OpenIntent::write_truncate))
    if (auto key = descriptor_key(op.fd)) kept_.writer_opened(op.inode, *key, op.path, op.pid, op.identity);
  ++decided_;
  fanotify_response r{op.fd, response};
  (void)!::write(fd_, &r, sizeof r);
}

}  // namespace vorn::shield
