#include "listen_checks.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "mountwatch/mount_table.h"
#include "thread_guard.h"
#include "vorn/proc_file.h"

// The object bpf/listen_check.bpf.c compiles to, embedded at build time.
extern const unsigned char vorn_listen_check_bpf[];
extern const std::size_t vorn_listen_check_bpf_size;

namespace vorn::shield {

static_assert(sizeof(listen_rule) == drv::kListenRuleSize);
static_assert(LC_MAX_RULES == drv::kMaxListenRules && LC_MAX_PORTS == drv::kMaxListenPorts &&
              LC_MAX_V4 == drv::kMaxListenV4 && LC_MAX_V6 == drv::kMaxListenV6 &&
              LC_MAX_PIDS == drv::kMaxListenPids && LC_MAX_UIDS == drv::kMaxListenUids &&
              LC_MAX_PROGRAMS == drv::kMaxListenPrograms);
static_assert(LC_KIND_ASK == drv::LISTEN_RULE_ASK && LC_COND_UNSEEN == drv::LISTEN_COND_UNSEEN);

namespace {

// libbpf's warnings of the current load, for the reason a load failed.
std::mutex g_libbpf_mutex;
std::string g_libbpf_text;

int libbpf_print(enum libbpf_print_level level, const char* format, va_list args) {
  if (level > LIBBPF_WARN) return 0;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(g_libbpf_mutex);
  if (g_libbpf_text.size() < 4096) g_libbpf_text += line;
  return 0;
}

std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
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

namespace {

// Shuts pid's listening socket that fits (by its descriptor's link text, or
// by the cookie when ino is 0). True once one was shut: a shutdown reaches
// every holder of the socket.
bool shut_in(int pid, std::uint64_t cookie, std::uint64_t ino) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = ino ? "socket:[" + std::to_string(ino) + "]" : std::string("socket:");
  std::vector<int> numbers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    char target[64];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (ino ? text != wanted : text.rfind(wanted, 0) != 0) continue;
    try {
      numbers.push_back(std::stoi(it->path().filename().string()));
    } catch (...) {
    }
  }
  if (numbers.empty()) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool shut = false;
  for (int number : numbers) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0));
    if (fd < 0) continue;
    std::uint64_t its = 0;
    int listening = 0;
    socklen_t len = sizeof its, len2 = sizeof listening;
    struct stat st {};
    const bool same = ino ? ::fstat(fd, &st) == 0 && st.st_ino == ino
                          : ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &its, &len) == 0 && its == cookie;
    if (same && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len2) == 0 && listening)
      shut = ::shutdown(fd, SHUT_RDWR) == 0;
    ::close(fd);
    if (shut) break;
  }
  ::close(pidfd);
  return shut;
}

}  // namespace

bool shut_listener(int pid, std::uint64_t cookie, std::uint64_t ino) {
  if (shut_in(pid, cookie, ino)) return true;
  if (!ino) return false;
  // Not (or no longer) the reporter's: a parent, or whoever it was passed to.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int other = std::atoi(name.c_str());
    if (other != pid && shut_in(other, cookie, ino)) return true;
  }
  return false;
}

CListenChecks::CListenChecks(std::filesystem::path cgroup, LogFn log, ReportFn report)
    : cgroup_(std::move(cgroup)), log_(std::move(log)), report_(std::move(report)) {}

CListenChecks::~CListenChecks() {
  stop();
}

void CListenChecks::load_and_attach() {
  {
    std::lock_guard<std::mutex> lock(g_libbpf_mutex);
    g_libbpf_text.clear();
  }
  libbpf_set_print(libbpf_print);
  // error: the errno of the failure, taken before anything else may change it.
  auto fail = [&](const std::string& what, int error) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(g_libbpf_mutex);
      text = one_line(g_libbpf_text);
    }
    throw std::runtime_error(what + ": " + std::strerror(error) + (text.empty() ? "" : " (" + text + ")"));
  };
  bpf_object_open_opts opts{};
  opts.sz = sizeof opts;
  opts.object_name = "vorn_listen_check";
  object_ = bpf_object__open_mem(vorn_listen_check_bpf, vorn_listen_check_bpf_size, &opts);
  if (!object_) {
    const int error = errno;
    fail("the listen-check program cannot be opened", error);
  }
  if (bpf_object__load(object_) != 0) {
    const int error = errno;
    fail("the kernel does not load the listen-check program", error);
  }
  bank_fd_ = bpf_object__find_map_fd_by_name(object_, "bank");
  settings_fd_ = bpf_object__find_map_fd_by_name(object_, "settings");
  rules_fd_ = bpf_object__find_map_fd_by_name(object_, "rules");
  exempt_fd_ = bpf_object__find_map_fd_by_name(object_, "exempt");
  answers_fd_ = bpf_object__find_map_fd_by_name(object_, "answers");
  dropped_fd_ = bpf_object__find_map_fd_by_name(object_, "dropped");
  listeners_fd_ = bpf_object__find_map_fd_by_name(object_, "listeners");
  const int reports_fd = bpf_object__find_map_fd_by_name(object_, "reports");
  ring_ = ring_buffer__new(
      reports_fd,
      [](void* self, void* data, std::size_t size) {
        if (size >= sizeof(listen_report)) {
          listen_report r;
          std::memcpy(&r, data, sizeof r);
          // A refused listen nothing could fail stops listening before it is told.
          if (r.verdict == LC_REFUSED && r.at_listen != LC_AT_BIND)
            shut_listener(r.key.tgid, r.cookie, r.ino);
          static_cast<CListenChecks*>(self)->report_(r);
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
  const char* names[3] = {"listen_check4", "listen_check6", "listen_check_listen"};
  for (int i = 0; i < 3; ++i) {
    links_[i] = bpf_program__attach_cgroup(bpf_object__find_program_by_name(object_, names[i]), cgroup_fd);
    if (!links_[i]) {
      const int error = errno;
      ::close(cgroup_fd);
      fail("the listen-check program cannot be attached to " + cgroup_.string(), error);
    }
  }
  ::close(cgroup_fd);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_ = std::thread([this] { run_guarded("listen reports' reader", [this] { read_reports(); }); });
  attached_ = true;
}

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
      for (auto*& link : links_) {
        if (link) bpf_link__destroy(link);
        link = nullptr;
      }
      if (ring_) ring_buffer__free(ring_);
      ring_ = nullptr;
      if (object_) bpf_object__close(object_);
      object_ = nullptr;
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
    while (bpf_map_get_next_key(answers_fd_, nullptr, &next_key) == 0) {
      k = next_key;
      if (bpf_map_delete_elem(answers_fd_, &k) != 0) break;
    }
  }
  return true;
}

void CListenChecks::keep_answer(const listen_key& key, bool deny, std::uint64_t cookie) {
  std::uint64_t ino = 0;
  {
    vorn::Lock lock(mutex_);
    if (!object_ || stopping_) return;
    const std::uint8_t answer = deny ? LC_ANSWER_DENY : LC_ANSWER_ALLOW;
    bpf_map_update_elem(answers_fd_, &key, &answer, BPF_ANY);
    // Listening by now, the socket's inode is known.
    if (deny && bpf_map_lookup_elem(listeners_fd_, &cookie, &ino) != 0) ino = 0;
  }
  // Kept first: a listen after this point meets the answer, one before it is
  // shut here.
  if (deny) shut_listener(static_cast<int>(key.tgid), cookie, ino);
}

void CListenChecks::read_reports() {
  using clock = std::chrono::steady_clock;
  auto last_line = clock::now() - std::chrono::minutes(1);
  std::uint64_t told = 0;
  while (!stopping_) {
    pollfd fds[2] = {{ring_buffer__epoll_fd(ring_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, 1000);
    if (stopping_) break;
    if (n > 0 && (fds[0].revents & POLLIN)) ring_buffer__consume(ring_);
    // Reports the ring had no room for: a line a minute at most.
    if (clock::now() - last_line >= std::chrono::minutes(1)) {
      const std::uint32_t key = 0;
      std::uint64_t lost = 0;
      if (bpf_map_lookup_elem(dropped_fd_, &key, &lost) == 0 && lost > told) {
        log_("Listen reports lost (the ring was full): " + std::to_string(lost - told) + ".");
        told = lost;
        last_line = clock::now();
      }
    }
  }
}

void CListenChecks::stop() {
  vorn::Lock lock(mutex_);
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  for (auto*& link : links_) {
    if (link) bpf_link__destroy(link);
    link = nullptr;
  }
  attached_ = false;
  if (ring_) ring_buffer__free(ring_);
  ring_ = nullptr;
  if (object_) bpf_object__close(object_);
  object_ = nullptr;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace vorn::shield
