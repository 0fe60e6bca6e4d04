#include "trace_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "proc_events.h"
#include "thread_guard.h"
#include "vorn/proc_file.h"

namespace vorn::shield {

namespace {
// Ended processes are pruned once the records have doubled since the last
// prune; live ones are kept, however many (no more than the system's pids).
constexpr std::size_t kPruneFloor = 4096;

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // Plain reads: the process may end between the open and the read.
  std::string stat;
  if (vorn::read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096) != 0) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field;) ++i;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool CTraceWatch::start(std::string& why) {
  fd_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !keep_only_events(fd_, proc_event::PROC_EVENT_PTRACE)) {
    why = std::strerror(errno);
    stop();
    return false;
  }
  const int buffer = 1 << 20;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  if (!listen_to_connector(fd_) || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    stop();
    return false;
  }
  thread_ = std::thread([this] { run_guarded("tracer watch", [this] { loop(); }); });
  return true;
}

void CTraceWatch::stop() {
  if (stopping_.exchange(true)) return;
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

pid_t CTraceWatch::traced_by(pid_t pid, std::uint64_t start_time) {
  vorn::Lock lock(mutex_);
  auto it = traced_.find({pid, start_time});
  return it == traced_.end() ? 0 : it->second;
}

bool CTraceWatch::note(pid_t tgid, pid_t tracer) {
  const auto start = process_start_time(tgid);
  if (!start) return false;  // ended already: nothing left to admit
  std::vector<std::pair<pid_t, std::uint64_t>> records;
  {
    vorn::Lock lock(mutex_);
    // A detach names no tracer: one seen attaching stays named.
    auto& by = traced_[{tgid, *start}];
    if (tracer > 0 || by == 0) by = tracer > 0 ? tracer : -1;
    if (traced_.size() < prune_at_) return true;
    records.reserve(traced_.size());
    for (const auto& e : traced_) records.push_back(e.first);
  }
  // A traced process stays known until it ends: only ended ones go, looked
  // at without the lock (admission asks meanwhile).
  std::vector<std::pair<pid_t, std::uint64_t>> ended;
  for (const auto& r : records)
    if (process_start_time(r.first) != r.second) ended.push_back(r);
  vorn::Lock lock(mutex_);
  for (const auto& r : ended) traced_.erase(r);
  prune_at_ = std::max(kPruneFloor, 2 * traced_.size());
  return true;
}

void CTraceWatch::loop() {
  alignas(nlmsghdr) char buf[8192];
  // The processes of the events read together, each once: an attach and its
  // detach name the same one. The tracer seen attaching is kept.
  std::map<pid_t, pid_t> batch;
  pid_t untold = 0;
  auto told_at = std::chrono::steady_clock::now() - coalesce_;
  while (!stopping_) {
    int timeout = -1;
    if (untold) {
      const auto left = told_at + coalesce_ - std::chrono::steady_clock::now();
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents || stopping_) return;
    batch.clear();
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (std::size_t at = 0; static_cast<std::size_t>(n) - at >= sizeof(nlmsghdr);) {
        const auto* nl = reinterpret_cast<const nlmsghdr*>(buf + at);
        if (nl->nlmsg_len < sizeof(nlmsghdr) || nl->nlmsg_len > static_cast<std::size_t>(n) - at) break;
        at += std::min<std::size_t>(NLMSG_ALIGN(nl->nlmsg_len), static_cast<std::size_t>(n) - at);
        if (nl->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        proc_event ev;
        std::memcpy(&ev, cn->data, sizeof ev);
        if (ev.what != proc_event::PROC_EVENT_PTRACE) continue;
        pid_t& tracer = batch[ev.event_data.ptrace.process_tgid];
        if (ev.event_data.ptrace.tracer_tgid > 0) tracer = ev.event_data.ptrace.tracer_tgid;
      }
    }
    for (const auto& [tgid, tracer] : batch)
      if (note(tgid, tracer)) untold = tgid;
    if (untold && attached_ && std::chrono::steady_clock::now() - told_at >= coalesce_) {
      attached_(untold);
      untold = 0;
      told_at = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace vorn::shield
