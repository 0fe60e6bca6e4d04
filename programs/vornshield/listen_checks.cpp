/*
 * Has the kernel judge TCP binds and listens through BPF programs on a cgroup, fed with rules,
 * exempt processes and kept answers by way of BPF maps. The first activating update loads and
 * attaches them; later ones fill the spare of two rule banks and then switch to it. Reports return
 * through a ring buffer to a reader thread, which hands refused listeners to the shutter before it
 * tells the owner. One mutex orders updates, answers and the stop, but the reader runs without it.
 */
#include "listen_checks.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "listen_shutter.h"
#include "mountwatch/mount_table.h"
#include "thread_guard.h"
#include "vorn/proc_file.h"
#include "vorn/thread_annotations.h"

// The object bpf/listen_check.bpf.c compiles to, embedded at build time.
extern const unsigned char vorn_listen_check_bpf[];
extern const std::size_t vorn_listen_check_bpf_size;

namespace vorn::shield {

// write_rules has the codec write its bytes straight over a listen_rule, so the two sizes must
// agree or the encoder would overrun it or fill only part.
static_assert(sizeof(listen_rule) == drv::kListenRuleSize);
static_assert(LC_MAX_RULES == drv::kMaxListenRules && LC_MAX_PORTS == drv::kMaxListenPorts &&
              LC_MAX_V4 == drv::kMaxListenV4 && LC_MAX_V6 == drv::kMaxListenV6 &&
              LC_MAX_PIDS == drv::kMaxListenPids && LC_MAX_UIDS == drv::kMaxListenUids &&
              LC_MAX_PROGRAMS == drv::kMaxListenPrograms);
static_assert(LC_KIND_ASK == drv::LISTEN_RULE_ASK && LC_COND_UNSEEN == drv::LISTEN_COND_UNSEEN);

namespace {

// libbpf's warnings of the current load, for the reason a load failed.
vorn::Mutex g_libbpf_mutex;
std::string g_libbpf_text VORN_GUARDED_BY(g_libbpf_mutex);

int libbpf_print(enum libbpf_print_level level, const char* format, va_list args) {
  if (level > LIBBPF_WARN) return 0;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  vorn::Lock lock(g_libbpf_mutex);
  // The size is tested before the append, so the text can pass 4096 by one line: 4095 characters
  // plus at most 511 give 4606.
  if (g_libbpf_text.size() < 4096) g_libbpf_text += line;
  return 0;
}

std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What failed and why, with libbpf's warnings of the current load.
std::string load_error(const std::string& what, int error) {
  std::string text;
  {
    vorn::Lock lock(g_libbpf_mutex);
    text = one_line(g_libbpf_text);
  }
  return what + ": " + std::strerror(error) + (text.empty() ? "" : " (" + text + ")");
}

}  // namespace

std::filesystem::path cgroup2_root() {
  std::string text;
  if (vorn::read_proc_file("/proc/self/mountinfo", text, std::size_t(16) << 20) != 0) return {};
  for (const auto& mount : vorn::mounts::parse_mountinfo(text))
    // The hierarchy's own root, not a part of it bound elsewhere.
    if (mount.fs_type == "cgroup2" && mount.root == "/") return mount.mount_point;
  return {};
}

CListenChecks::CListenChecks(std::filesystem::path cgroup, LogFn log, ReportFn report)
    : cgroup_(std::move(cgroup)), log_(std::move(log)), report_(std::move(report)) {}

CListenChecks::~CListenChecks() {
  stop();
}

// Can be called again after a failure, since failed() closes the object and leaves object_ null.
// The warnings are cleared first, so a second attempt's reason does not repeat those of the first.
bool CListenChecks::open_and_load(bool with_shutting, std::string& why) {
  {
    vorn::Lock lock(g_libbpf_mutex);
    g_libbpf_text.clear();
  }
  auto failed = [&](const std::string& what, int error) {
    why = load_error(what, error);
    if (object_) bpf_object__close(object_);
    object_ = nullptr;
    return false;
  };
  bpf_object_open_opts opts{};
  opts.sz = sizeof opts;
  opts.object_name = "vorn_listen_check";
  object_ = bpf_object__open_mem(vorn_listen_check_bpf, vorn_listen_check_bpf_size, &opts);
  if (!object_) {
    const int error = errno;
    return failed("the listen-check program cannot be opened", error);
  }
  if (!with_shutting)
    bpf_program__set_autoload(bpf_object__find_program_by_name(object_, "shut_listens"), false);
  if (bpf_object__load(object_) != 0) {
    const int error = errno;
    return failed("the kernel does not load the listen-check program", error);
  }
  return true;
}

// Runs under mutex_ with object_ null, from update. A step may throw with part of the work done;
// update then calls release, which copes with that. Shutter and ring are made before the cgroup
// programs are attached, because reports can start from that moment.
void CListenChecks::load_and_attach() {
  {
    vorn::Lock lock(g_libbpf_mutex);
    g_libbpf_text.clear();
  }
  libbpf_set_print(libbpf_print);
  // error: the errno of the failure, taken before anything else may change it.
  auto fail = [&](const std::string& what, int error) { throw std::runtime_error(load_error(what, error)); };
  std::string why;
  if (!open_and_load(true, why)) {
    // A kernel without a socket-closing helper for BPF programs (before Linux
    // 6.5): the holders shut the refused listeners, found by the holder iterator.
    std::string without;
    // When both attempts fail, only the second reason is thrown; the first reaches the log only if
    // the second load succeeds.
    if (!open_and_load(false, without)) throw std::runtime_error(without);
    log_(
        "Refused listens are shut through a process that holds them: the kernel closes no socket for the "
        "listen checks (" +
        why + ").");
  }
  bank_fd_ = bpf_object__find_map_fd_by_name(object_, "bank");
  settings_fd_ = bpf_object__find_map_fd_by_name(object_, "settings");
  rules_fd_ = bpf_object__find_map_fd_by_name(object_, "rules");
  exempt_fd_ = bpf_object__find_map_fd_by_name(object_, "exempt");
  answers_fd_ = bpf_object__find_map_fd_by_name(object_, "answers");
  dropped_fd_ = bpf_object__find_map_fd_by_name(object_, "dropped");
  listeners_fd_ = bpf_object__find_map_fd_by_name(object_, "listeners");
  denied_fd_ = bpf_object__find_map_fd_by_name(object_, "denied");
  const char* iterators[2] = {"shut_listens", "socket_holders"};
  for (int i = 0; i < 2; ++i) {
    bpf_program* program = bpf_object__find_program_by_name(object_, iterators[i]);
    // After the fallback shut_listens is not autoloaded: iterators_[0] stays null and the shutter
    // gets -1 as shut_link, which turns its iterator pass off.
    if (!program || !bpf_program__autoload(program)) continue;
    iterators_[i] = bpf_program__attach_iter(program, nullptr);
    if (!iterators_[i]) {
      const int error = errno;
      fail(std::string("the listen-check iterator ") + iterators[i] + " cannot be attached", error);
    }
  }
  CListenShutter::Programs programs;
  programs.shut_link = iterators_[0] ? bpf_link__fd(iterators_[0]) : -1;
  programs.holders_link = bpf_link__fd(iterators_[1]);
  programs.holders_program = bpf_program__fd(bpf_object__find_program_by_name(object_, "socket_holders"));
  programs.wanted_fd = bpf_object__find_map_fd_by_name(object_, "wanted");
  programs.denied_fd = denied_fd_;
  shutter_ = std::make_unique<CListenShutter>(programs, log_);
  const int reports_fd = bpf_object__find_map_fd_by_name(object_, "reports");
  ring_ = ring_buffer__new(
      reports_fd,
      [](void* context, void* data, std::size_t size) {
        auto* self = static_cast<CListenChecks*>(context);
        if (size >= sizeof(listen_report)) {
          listen_report r;
          std::memcpy(&r, data, sizeof r);
          // A refused listen nothing could fail is shut off this thread; the
          // program marked its socket before it told.
          if (r.verdict == LC_REFUSED && r.at_listen != LC_AT_BIND)
            self->shutter_->shut(r.cookie, r.ino, r.netns, r.nowhere != 0, {r.key.tgid, r.parent});
          self->report_(r);
        }
        return 0;
      },
      this, nullptr);
  if (!ring_) {
    const int error = errno;
    fail("the listen reports cannot be read", error);
  }
  const int cgroup_fd = ::open(cgroup_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup_fd < 0) {
    const int error = errno;
    fail("the cgroup " + cgroup_.string() + " cannot be opened", error);
  }
  const char* names[4] = {"listen_check4", "listen_check6", "listen_check_listen", "refused_listeners_ingress"};
  for (int i = 0; i < 4; ++i) {
    links_[i] = bpf_program__attach_cgroup(bpf_object__find_program_by_name(object_, names[i]), cgroup_fd);
    if (!links_[i]) {
      const int error = errno;
      ::close(cgroup_fd);
      fail("the listen-check program cannot be attached to " + cgroup_.string(), error);
    }
  }
  ::close(cgroup_fd);
  // If this fails, poll ignores the negative descriptor, and its one-second timeout still lets the
  // reader notice stopping_.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started once everything it reads is set; reports made since the attachment wait in the ring
  // until then.
  reader_ = std::thread([this] { run_guarded("listen reports' reader", [this] { read_reports(); }); });
  attached_ = true;
}

// Fills a bank that is not in force, so a failure halfway leaves the rules in use untouched. Both
// banks share one map: rule 3 of bank 1 sits at LC_MAX_RULES + 3. Rules past the limit are
// dropped, and update caps its count the same way.
void CListenChecks::write_rules(const std::vector<drv::ListenRule>& rules, std::uint32_t bank) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(rules.size(), LC_MAX_RULES));
  for (std::uint32_t i = 0; i < n; ++i) {
    listen_rule r;
    drv::encode_listen_rule(rules[i], reinterpret_cast<std::uint8_t*>(&r));
    const std::uint32_t at = bank * LC_MAX_RULES + i;
    if (bpf_map_update_elem(rules_fd_, &at, &r, BPF_ANY) != 0) {
      const int error = errno;
      throw std::runtime_error(std::string("the listen rules cannot be written: ") + std::strerror(error));
    }
  }
}

// Rests on the order of its writes: exempt processes, rules, settings, and last the bank number,
// the one write that changes which bank applies. A throw before that leaves the previous bank in
// force, and bank_ and exempt_ as they were.
bool CListenChecks::update(bool active, const std::vector<drv::ListenRule>& rules,
                           const std::vector<std::uint32_t>& exempt, bool forget) {
  vorn::Lock lock(mutex_);
  if (stopping_) return false;
  if (!object_) {
    // Nothing to enforce: nothing is loaded, nothing is attached.
    if (!active) return true;
    try {
      load_and_attach();
    } catch (...) {
      // What was made before the failure goes with the object.
      release();
      throw;
    }
  }
  // The new clients are exempt before the new rules apply, the old ones no
  // longer once they do.
  std::vector<std::uint32_t> kept;
  for (std::uint32_t pid : exempt) {
    const std::uint8_t one = 1;
    if (bpf_map_update_elem(exempt_fd_, &pid, &one, BPF_ANY) == 0) kept.push_back(pid);
  }
  // The bank not in use takes the new rules; naming it puts them in force.
  const std::uint32_t next = bank_ ^ 1;
  if (active) write_rules(rules, next);
  // Settings are kept per bank. Inactive means no flag and a count of 0, so old rules still lying
  // in that bank need no clearing.
  const listen_settings settings{
      active ? static_cast<std::uint32_t>(LC_ACTIVE) : 0u,
      active ? static_cast<std::uint32_t>(std::min<std::size_t>(rules.size(), LC_MAX_RULES)) : 0u};
  if (bpf_map_update_elem(settings_fd_, &next, &settings, BPF_ANY) != 0) {
    const int error = errno;
    throw std::runtime_error(std::string("the listen rules cannot be written: ") + std::strerror(error));
  }
  const std::uint32_t key = 0;
  if (bpf_map_update_elem(bank_fd_, &key, &next, BPF_ANY) != 0) {
    const int error = errno;
    throw std::runtime_error(std::string("the listen rules cannot be put in force: ") + std::strerror(error));
  }
  bank_ = next;
  for (std::uint32_t pid : exempt_)
    if (std::find(kept.begin(), kept.end(), pid) == kept.end()) bpf_map_delete_elem(exempt_fd_, &pid);
  exempt_ = std::move(kept);
  if (forget) {
    listen_key k{}, next_key{};
    // A null key asks for the first entry, so the loop deletes the head until the map is empty and
    // never steps on from a deleted key.
    while (bpf_map_get_next_key(answers_fd_, nullptr, &next_key) == 0) {
      k = next_key;
      // Without this, an entry that cannot be deleted would come back as the first key forever.
      if (bpf_map_delete_elem(answers_fd_, &k) != 0) break;
    }
  }
  return true;
}

void CListenChecks::keep_answer(const listen_key& key, bool deny, std::uint64_t cookie) {
  vorn::Lock lock(mutex_);
  if (!object_ || stopping_) return;
  const std::uint8_t answer = deny ? LC_ANSWER_DENY : LC_ANSWER_ALLOW;
  bpf_map_update_elem(answers_fd_, &key, &answer, BPF_ANY);
  if (!deny) return;
  // Kept first: a listen after this point meets the answer, one before it is
  // shut (listening by now, its inode and network namespace are known).
  listen_socket known{};
  if (bpf_map_lookup_elem(listeners_fd_, &cookie, &known) != 0) known = {};
  // Written before the shutter is told, because the shutter deletes this entry once it is done
  // with the listener; the other order could leave it behind.
  bpf_map_update_elem(denied_fd_, &cookie, &known.ino, BPF_ANY);
  shutter_->shut(cookie, known.ino, known.netns);
}

void CListenChecks::read_reports() {
  using clock = std::chrono::steady_clock;
  auto last_line = clock::now() - std::chrono::minutes(1);
  // Two marks on the same counter, as sweeps are not held to one a minute. If lost goes to 5 and
  // ten seconds later to 8, both cause a sweep, but the log says 5 at once and 3 only when the
  // minute is over.
  std::uint64_t told = 0, swept = 0;
  while (!stopping_) {
    pollfd fds[2] = {{ring_buffer__epoll_fd(ring_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, 1000);
    if (stopping_) break;
    if (n > 0 && (fds[0].revents & POLLIN)) ring_buffer__consume(ring_);
    const std::uint32_t key = 0;
    std::uint64_t lost = 0;
    if (bpf_map_lookup_elem(dropped_fd_, &key, &lost) != 0) continue;
    // A refused listen whose report was lost is marked all the same.
    if (lost > swept) {
      shutter_->sweep();
      swept = lost;
    }
    // Reports the ring had no room for: a line a minute at most.
    if (lost > told && clock::now() - last_line >= std::chrono::minutes(1)) {
      log_("Listen reports lost (the ring was full): " + std::to_string(lost - told) + ".");
      told = lost;
      last_line = clock::now();
    }
  }
}

// Holds mutex_ while it joins the reader, so the report callback must not wait for update,
// keep_answer or stop: they take mutex_ too, and the join would never end. A second call returns
// without doing anything, once the first has finished.
void CListenChecks::stop() {
  vorn::Lock lock(mutex_);
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  // Comes after the join, since the reader uses ring_ and shutter_ without a lock.
  release();
  attached_ = false;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

// Tests each pointer and nulls it afterwards, so it serves a half-finished load as well as a full
// stop, and a repeated call does nothing.
void CListenChecks::release() {
  for (auto*& link : links_) {
    if (link) bpf_link__destroy(link);
    link = nullptr;
  }
  // The shutter runs the iterators: it goes first.
  if (shutter_) shutter_->stop();
  shutter_.reset();
  for (auto*& link : iterators_) {
    if (link) bpf_link__destroy(link);
    link = nullptr;
  }
  if (ring_) ring_buffer__free(ring_);
  ring_ = nullptr;
  // Goes last, as it closes the maps and programs the shutter and the ring worked with. The stored
  // map descriptors are stale from here on, which is why update and keep_answer look at object_
  // before they use them.
  if (object_) bpf_object__close(object_);
  object_ = nullptr;
}

}  // namespace vorn::shield
