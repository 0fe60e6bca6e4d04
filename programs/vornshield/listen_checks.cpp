#include "listen_checks.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mountwatch/mount_table.h"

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
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  for (const auto& mount : vorn::mounts::parse_mountinfo(text.str()))
    // The hierarchy's own root, not a part of it bound elsewhere.
    if (mount.fs_type == "cgroup2" && mount.root == "/") return mount.mount_point;
  return {};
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
  settings_fd_ = bpf_object__find_map_fd_by_name(object_, "settings");
  rules_fd_ = bpf_object__find_map_fd_by_name(object_, "rules");
  exempt_fd_ = bpf_object__find_map_fd_by_name(object_, "exempt");
  answers_fd_ = bpf_object__find_map_fd_by_name(object_, "answers");
  dropped_fd_ = bpf_object__find_map_fd_by_name(object_, "dropped");
  const int reports_fd = bpf_object__find_map_fd_by_name(object_, "reports");
  ring_ = ring_buffer__new(
      reports_fd,
      [](void* self, void* data, std::size_t size) {
        if (size >= sizeof(listen_report)) {
          listen_report r;
          std::memcpy(&r, data, sizeof r);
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
  const char* names[2] = {"listen_check4", "listen_check6"};
  for (int i = 0; i < 2; ++i) {
    links_[i] = bpf_program__attach_cgroup(bpf_object__find_program_by_name(object_, names[i]), cgroup_fd);
    if (!links_[i]) {
      const int error = errno;
      ::close(cgroup_fd);
      fail("the listen-check program cannot be attached to " + cgroup_.string(), error);
    }
  }
  ::close(cgroup_fd);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_ = std::thread([this] { read_reports(); });
  attached_ = true;
}

void CListenChecks::write_rules(const std::vector<drv::ListenRule>& rules) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(rules.size(), LC_MAX_RULES));
  for (std::uint32_t i = 0; i < n; ++i) {
    listen_rule r;
    drv::encode_listen_rule(rules[i], reinterpret_cast<std::uint8_t*>(&r));
    if (bpf_map_update_elem(rules_fd_, &i, &r, BPF_ANY) != 0) {
      const int error = errno;
      throw std::runtime_error(std::string("the listen rules cannot be written: ") + std::strerror(error));
    }
  }
}

void CListenChecks::update(bool active, const std::vector<drv::ListenRule>& rules,
                           const std::vector<std::uint32_t>& exempt, bool forget) {
  vorn::Lock lock(mutex_);
  if (stopping_) return;
  if (!object_) {
    // Nothing to enforce: nothing is loaded, nothing is attached.
    if (!active) return;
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
  const std::uint32_t key = 0;
  // Off while the rules change: a bind meanwhile passes rather than meet
  // half of the old rules and half of the new.
  listen_settings off{0, 0};
  bpf_map_update_elem(settings_fd_, &key, &off, BPF_ANY);
  for (std::uint32_t pid : exempt_) bpf_map_delete_elem(exempt_fd_, &pid);
  exempt_.clear();
  for (std::uint32_t pid : exempt) {
    const std::uint8_t one = 1;
    if (bpf_map_update_elem(exempt_fd_, &pid, &one, BPF_ANY) == 0) exempt_.push_back(pid);
  }
  if (forget) {
    listen_key k{}, next{};
    while (bpf_map_get_next_key(answers_fd_, nullptr, &next) == 0) {
      k = next;
      if (bpf_map_delete_elem(answers_fd_, &k) != 0) break;
    }
  }
  if (!active) return;
  write_rules(rules);
  listen_settings on{LC_ACTIVE,
                     static_cast<std::uint32_t>(std::min<std::size_t>(rules.size(), LC_MAX_RULES))};
  bpf_map_update_elem(settings_fd_, &key, &on, BPF_ANY);
}

void CListenChecks::keep_answer(const listen_key& key, bool deny) {
  vorn::Lock lock(mutex_);
  if (!object_ || stopping_) return;
  const std::uint8_t answer = deny ? LC_ANSWER_DENY : LC_ANSWER_ALLOW;
  bpf_map_update_elem(answers_fd_, &key, &answer, BPF_ANY);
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
