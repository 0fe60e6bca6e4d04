#include "process_contexts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "driver/port_codec.h"
#include "vorn/unique_fd.h"

namespace vorn::kernbridge {

namespace {
// Kept processes are dropped all at once past this many.
constexpr std::size_t kKeptLimit = 4096;

// A record's own context: the kept facts read through, what the record is
// given (the cache's value and text, the acting thread's user) its own.
class CRecordContext : public CProcessContext {
 public:
  explicit CRecordContext(CProcessContextPtr facts) : facts_(std::move(facts)) {}
  const std::string& context_text() override { return facts_->context_text(); }
  std::uint32_t context_get_pid() override { return facts_->context_get_pid(); }
  std::uint32_t context_get_session_id() override { return facts_->context_get_session_id(); }
  const std::string& context_get_process_user() override { return facts_->context_get_process_user(); }
  const std::string& context_get_thread_user() override {
    return thread_user_set_ ? thread_user_ : facts_->context_get_thread_user();
  }
  void context_set_value(std::uint32_t value) override { value_ = value; }
  void context_set_text(const std::string& text) override { text_ = text; }
  void context_set_user_name(const std::string& name) override {
    thread_user_ = name;
    thread_user_set_ = true;
  }

 private:
  CProcessContextPtr facts_;
  std::uint32_t value_ = 0;
  std::string text_, thread_user_;
  bool thread_user_set_ = false;
};
// A process known by its id alone.
class CBareContext : public CProcessContext {
 public:
  explicit CBareContext(std::uint32_t pid) : pid_(pid) {}
  const std::string& context_text() override { return none_; }
  std::uint32_t context_get_pid() override { return pid_; }
  std::uint32_t context_get_session_id() override { return 0; }
  const std::string& context_get_process_user() override { return none_; }
  const std::string& context_get_thread_user() override { return none_; }
  void context_set_value(std::uint32_t) override {}
  void context_set_text(const std::string&) override {}
  void context_set_user_name(const std::string&) override {}

 private:
  std::uint32_t pid_;
  const std::string none_;
};
}  // namespace

CProcessContextPtr CProcessContexts::kept_or_bare(std::uint32_t pid) {
  {
    vorn::Lock lock(mutex_);
    auto it = kept_.find(pid);
    if (it != kept_.end()) return std::make_shared<CRecordContext>(it->second.facts);
  }
  return std::make_shared<CBareContext>(pid);
}

CProcessContextPtr CProcessContexts::context_for(std::uint32_t pid) {
  const auto now = clock_->steady_now();
  CProcessHoldPtr held;
  CProcessContextPtr kept;
  {
    vorn::Lock lock(mutex_);
    auto it = kept_.find(pid);
    if (it != kept_.end() && now - it->second.read_at < keep_()) {
      held = it->second.hold;
      kept = it->second.facts;
    }
  }
  if (kept && !held->ended()) return std::make_shared<CRecordContext>(std::move(kept));
  CProcessHoldPtr hold = hold_of_(pid);
  CProcessContextPtr facts = make_(pid);
  if (!facts) return nullptr;
  // Kept only when the process read is the one held: the pid may have ended
  // and been used again meanwhile.
  if (hold && facts->context_get_pid() != 0 && !hold->ended()) {
    vorn::Lock lock(mutex_);
    if (kept_.size() >= kKeptLimit) kept_.clear();
    kept_[pid] = Kept{facts, now, std::move(hold)};
  }
  return std::make_shared<CRecordContext>(std::move(facts));
}

std::uint64_t CProcessContexts::process_start_time(std::uint32_t pid) {
  static const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  if (pid == 0) return 0;
  auto read = [](std::uint32_t of) -> std::uint64_t {
    const std::string path = "/proc/" + std::to_string(of) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One read: the line is far shorter (a name of at most 64 bytes and 50
    // numbers), and a process that ends meanwhile fails it (ESRCH).
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // Field 22, counted from the state (field 3) after the name in brackets.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    ++p;
    for (int field = 3; field <= 22; ++field) {
      while (*p == ' ') ++p;
      if (!*p) return 0;
      if (field == 22) return std::strtoull(p, nullptr, 10);
      while (*p && *p != ' ') ++p;
    }
    return 0;
  };
  // This process's own start cannot change while it runs, and it reports
  // many of the events it reads (every file a restore puts back).
  static const std::uint64_t own = read(self);
  return pid == self && own != 0 ? own : read(pid);
}

namespace {
// Open pidfd holds, against held_limit.
std::atomic<int> open_holds{0};

class CSelfHold : public CProcessHold {
 public:
  bool ended() override { return false; }
};

// Readable once the process has exited; its pid is not used again before.
class CPidfdHold : public CProcessHold {
 public:
  explicit CPidfdHold(int fd) : fd_(fd) {}
  ~CPidfdHold() override { --open_holds; }
  bool ended() override {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  vorn::UniqueFd fd_;
};

class CStartHold : public CProcessHold {
 public:
  CStartHold(std::uint32_t pid, std::uint64_t start) : pid_(pid), start_(start) {}
  bool ended() override { return CProcessContexts::process_start_time(pid_) != start_; }

 private:
  std::uint32_t pid_;
  std::uint64_t start_;
};
}  // namespace

CProcessHoldPtr CProcessContexts::process_hold(std::uint32_t pid, int held_limit) {
  static const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  if (pid == 0) return nullptr;
  if (pid == self) return std::make_shared<CSelfHold>();
  if (++open_holds <= held_limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) return std::make_shared<CPidfdHold>(fd);
    if (errno == ESRCH) {
      --open_holds;
      return nullptr;
    }
  }
  --open_holds;
  const std::uint64_t start = process_start_time(pid);
  if (start == 0) return nullptr;
  return std::make_shared<CStartHold>(pid, start);
}

void CProcessContexts::forget(std::uint32_t pid) {
  vorn::Lock lock(mutex_);
  kept_.erase(pid);
}

std::size_t CProcessContexts::size() const {
  vorn::Lock lock(mutex_);
  return kept_.size();
}

bool is_process_report(const std::uint8_t* message, std::size_t size) {
  if (!message || size < drv::kEventHeaderSize) return false;
  const auto code = drv::decode_event_header(message).event_code;
  return code == drv::DRV_EVT_PROCESS_CREATE || code == drv::DRV_EVT_PROCESS_EXIT;
}

CProcessContextPtr record_context(CProcessContexts& contexts, CUtility& utility, CTunables& tunables,
                                  std::uint32_t pid, const std::uint8_t* message, std::size_t size,
                                  bool read_reporter) {
  if (message && size >= drv::kEventHeaderSize && (!tunables.get_accurate_src_process_info() || !read_reporter)) {
    const auto header = drv::decode_event_header(message);
    if (header.event_code == drv::DRV_EVT_PROCESS_CREATE || header.event_code == drv::DRV_EVT_PROCESS_EXIT) {
      // A start names the process that made it, which often makes many; an
      // exit names the ended process, which is gone from /proc by now.
      auto context = header.event_code == drv::DRV_EVT_PROCESS_EXIT || !read_reporter ? contexts.kept_or_bare(pid)
                                                                                       : contexts.context_for(pid);
      contexts.forget(static_cast<std::uint32_t>(drv::get_process_area(header).pid));
      return context;
    }
    // A web server opens its pages many times a second, an rm -rf removes
    // thousands of files, and a restore writes them back: the process is
    // read once for all of them. A listen or a connection is judged by the
    // process's session and users, which it may have changed just before.
    const auto code = header.event_code;
    const bool file_event = (code >= drv::DRV_EVT_PRE_CREATE && code <= drv::DRV_EVT_PRE_CLEANUP) ||
                            (code >= drv::DRV_EVT_POST_CREATE && code <= drv::DRV_EVT_POST_QUERY_NOT_FOUND);
    if (file_event && !tunables.get_accurate_src_process_info()) return contexts.context_for(pid);
  }
  return utility.util_make_process_context(pid, 0);
}

}  // namespace vorn::kernbridge
