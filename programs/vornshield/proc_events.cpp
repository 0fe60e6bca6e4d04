#include "proc_events.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "thread_guard.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

namespace {
std::u16string u16(const std::string& utf8) {
  return winsys::to_u16(vorn::from_utf8(utf8));
}
}  // namespace

std::u16string process_image(int pid) {
  // Plain calls into buffers of our own: this runs for every process start.
  char path[48], target[4096];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  const ssize_t n = ::readlink(path, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return {};
  return u16(std::string(target, static_cast<std::size_t>(n)));
}

std::u16string process_command_line(int pid) {
  // Plain calls, as for the parent: the process may be gone by now.
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  std::string raw;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    // The kernel fills the buffer unless the command line ends: a short
    // read is its end, without a further read to see it.
    while (raw.size() < (1u << 16) && (n = ::read(fd, buf, sizeof buf)) > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
  }
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (auto& c : raw)
    if (c == '\0') c = ' ';
  return u16(raw);
}

int process_parent(int pid) {
  // Plain calls: a process that exits while it is read fails the read (the
  // stream library would throw), and this is on the path of held opens.
  char path[48], stat[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return 0;
  stat[n] = '\0';
  // The command name may hold spaces and parentheses: the fields follow the last ")".
  const char* close = std::strrchr(stat, ')');
  char state = 0;
  int ppid = 0;
  if (!close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// Each socket keeps one kind of event: forks, thread starts and changes of
// name, ids or session, which every build on the machine makes by the
// thousand, are dropped in the kernel instead of waking the thread. A word
// loaded by the filter is read in network order, hence the constants in
// network order too.
bool keep_only_events(int fd, std::uint32_t what) {
  constexpr std::uint32_t kData = NLMSG_LENGTH(0) + offsetof(cn_msg, data);
  constexpr std::uint32_t kWhat = kData + offsetof(proc_event, what);
  constexpr std::uint32_t kChild = kData + offsetof(proc_event, event_data.fork.child_pid);
  constexpr std::uint32_t kChildProcess = kData + offsetof(proc_event, event_data.fork.child_tgid);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(what), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // Forks keep only new processes (a child that is its own process), not
  // the threads every program starts.
  sock_filter fork_code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(what), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildProcess),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChild),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const bool fork = what == proc_event::PROC_EVENT_FORK;
  sock_fprog program{static_cast<unsigned short>(fork ? sizeof fork_code / sizeof fork_code[0]
                                                      : sizeof code / sizeof code[0]),
                     fork ? fork_code : code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool listen_to_connector(int fd) {
  // The listen request: netlink header, connector header, the operation.
  alignas(nlmsghdr) char msg[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* nl = reinterpret_cast<nlmsghdr*>(msg);
  nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  nl->nlmsg_type = NLMSG_DONE;
  nl->nlmsg_pid = static_cast<__u32>(getpid());
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &op, sizeof op);
  return ::send(fd, msg, nl->nlmsg_len, 0) >= 0;
}

namespace {

// Past this many processes forked and not ended, the parents are read from /proc again.
constexpr std::size_t kParentsLimit = 1 << 16;

// Events wait in their socket while the thread is not scheduled: room for a
// busy machine's (the default holds a few hundred, which a build's starts
// overrun in a moment of a loaded machine, and a lost start is never reported).
constexpr int kEventBufferBytes = 4 << 20;

std::uint64_t when(const proc_event& ev) {
  return ev.timestamp_ns;
}
}  // namespace

int CProcEvents::open_socket(std::uint32_t what) {
  int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Without the filter every event is read and the unwanted ones skipped;
  // forks, never waited on, are not had unfiltered.
  if (!keep_only_events(fd, what)) {
    if (what == proc_event::PROC_EVENT_FORK) {
      ::close(fd);
      return -1;
    }
    log_(std::string("Process events unfiltered: ") + strerror(errno));
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kEventBufferBytes, sizeof kEventBufferBytes);
  if (!listen_to_connector(fd)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool CProcEvents::start() {
  // A start is read at once, while its process still runs; exits are read
  // when a start wakes the thread anyway, or a while after the first came:
  // a gone process has nothing left to read.
  exec_fd_ = open_socket(proc_event::PROC_EVENT_EXEC);
  exit_fd_ = exec_fd_ < 0 ? -1 : open_socket(proc_event::PROC_EVENT_EXIT);
  if (exit_fd_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_(std::string("Process events unavailable: ") + strerror(errno));
    close_all();
    return false;
  }
  // Without it each start's parent is read from /proc.
  fork_fd_ = open_socket(proc_event::PROC_EVENT_FORK);
  parents_.clear();
  started_.clear();
  stopping_ = false;
  thread_ = std::thread([this] { run_guarded("process events' reader", [this] { loop(); }); });
  log_("Process events from the kernel's process connector.");
  return true;
}

void CProcEvents::close_all() {
  for (int* fd : {&exec_fd_, &exit_fd_, &fork_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CProcEvents::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    const char wake = 1;
    (void)!::write(stop_pipe_[1], &wake, 1);
    thread_.join();
  }
  close_all();
}

int CProcEvents::parent_of(int pid) {
  const auto it = parents_.find(pid);
  return it != parents_.end() ? it->second : process_parent(pid);
}

void CProcEvents::on_exec(int pid, bool names) {
  const int ppid = parent_of(pid);
  std::u16string image = names ? process_image(pid) : std::u16string();
  std::u16string cmd = names ? process_command_line(pid) : std::u16string();
  // An exec has no creating thread: the parent made the process.
  driver_.process_created(
      static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(ppid), static_cast<std::uint64_t>(ppid), 0,
      image.empty() ? std::nullopt : std::optional(image), cmd.empty() ? std::nullopt : std::optional(cmd));
}

void CProcEvents::loop() {
  std::vector<proc_event> events;
  // While events come, exits are read with the starts or exit_delay after
  // the last read, never on their own wake; a read that finds nothing ends
  // that, and the next exit wakes the thread once.
  bool lingering = false;
  auto exits_due = std::chrono::steady_clock::now();
  while (!stopping_) {
    // A start is read at once only for its names, which a gone process no
    // longer has; a client that wants none has its starts read like exits.
    const bool names_before = driver_.core().process_names_wanted();
    pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {exec_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
    int timeout = -1;
    if (lingering)
      timeout =
          static_cast<int>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         exits_due - std::chrono::steady_clock::now())
                                                         .count()));
    const int r = ::poll(fds, !lingering ? 3 : names_before ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (r < 0) continue;
    // Read again: the wish may have changed while the thread slept.
    const bool names = driver_.core().process_names_wanted();
    const bool start_now = names && (fds[1].revents & POLLIN);
    if (!lingering && !start_now && ((fds[1].revents | fds[2].revents) & POLLIN)) {
      lingering = true;
      exits_due = std::chrono::steady_clock::now() + exit_delay_;
      continue;
    }
    // Forks, starts, then exits: a start read cannot precede its fork, nor
    // an exit its start. A start whose fork is not read yet reads /proc.
    events.clear();
    const bool forks_lost = fork_fd_ >= 0 && drain(fork_fd_, events);
    bool lost = drain(exec_fd_, events);
    lost = drain(exit_fd_, events) || lost;
    if (lost && on_exit_) on_exit_(-1, -1, -1);  // overrun: some events are lost
    if (lost || forks_lost) parents_.clear();
    if (lost) started_.clear();
    lingering = !events.empty() || lost;
    exits_due = std::chrono::steady_clock::now() + exit_delay_;
    std::stable_sort(events.begin(), events.end(),
                     [](const proc_event& a, const proc_event& b) { return when(a) < when(b); });
    for (const auto& ev : events) on_event(ev, names);
  }
}

bool CProcEvents::drain(int fd, std::vector<proc_event>& out) {
  // Several datagrams a call; a call that fills fewer slots than it has
  // emptied the socket, so a wake needs no further call to see that.
  constexpr unsigned kSlots = 16;
  constexpr std::size_t kSlotBytes = 1024;  // one event is some 80 bytes
  alignas(nlmsghdr) char buf[kSlots][kSlotBytes];
  sockaddr_nl from[kSlots];
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
  bool lost = false;
  for (;;) {
    for (unsigned i = 0; i < kSlots; ++i) {
      iov[i] = {buf[i], kSlotBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == ENOBUFS) {
      lost = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lost;
    for (int i = 0; i < n; ++i) {
      if (from[i].nl_pid != 0) continue;  // only the kernel speaks here
      proc_connector_events(buf[i], std::min<std::size_t>(msgs[i].msg_len, kSlotBytes), out);
    }
    if (static_cast<unsigned>(n) < kSlots) return lost;
  }
}

void proc_connector_events(const char* buf, std::size_t n, std::vector<proc_event>& out) {
  // NLMSG_NEXT would step past the end of a message whose length, rounded
  // up, overruns what is left; such a message ends the datagram.
  for (std::size_t at = 0; n - at >= sizeof(nlmsghdr);) {
    const auto* nl = reinterpret_cast<const nlmsghdr*>(buf + at);
    if (nl->nlmsg_len < sizeof(nlmsghdr) || nl->nlmsg_len > n - at) return;
    at += std::min<std::size_t>(NLMSG_ALIGN(nl->nlmsg_len), n - at);
    if (nl->nlmsg_type != NLMSG_DONE) continue;
    if (nl->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
    if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
    proc_event ev;
    std::memcpy(&ev, cn->data, sizeof ev);
    if (ev.what == proc_event::PROC_EVENT_EXEC || ev.what == proc_event::PROC_EVENT_EXIT ||
        ev.what == proc_event::PROC_EVENT_FORK)
      out.push_back(ev);
  }
}

void CProcEvents::on_event(const proc_event& ev, bool names) {
  if (ev.what == proc_event::PROC_EVENT_FORK) {
    if (ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid) return;
    if (parents_.size() >= kParentsLimit) parents_.clear();
    parents_[ev.event_data.fork.child_tgid] = ev.event_data.fork.parent_tgid;
  } else if (ev.what == proc_event::PROC_EVENT_EXEC) {
    if (ev.event_data.exec.process_pid == ev.event_data.exec.process_tgid) {
      if (started_.size() >= kParentsLimit) started_.clear();
      if (!started_.insert(ev.event_data.exec.process_tgid).second) return;
      try {
        on_exec(ev.event_data.exec.process_tgid, names);
      } catch (const std::exception& e) {
        log_(std::string("Process start not reported: ") + e.what());
      }
    }
  } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
    if (on_exit_) {
      const auto parent = parents_.find(ev.event_data.exit.process_tgid);
      on_exit_(ev.event_data.exit.process_pid, ev.event_data.exit.process_tgid,
               parent != parents_.end() ? parent->second : -1);
    }
    // Threads end too; only the whole process counts.
    if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
      parents_.erase(ev.event_data.exit.process_tgid);
      started_.erase(ev.event_data.exit.process_tgid);
      driver_.process_exited(static_cast<std::uint64_t>(ev.event_data.exit.process_tgid));
    }
  }
}

}  // namespace vorn::shield
