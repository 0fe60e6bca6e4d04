#include "listen_shutter.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "vorn/unique_fd.h"

namespace vorn::shield {

namespace {

#ifndef SO_NETNS_COOKIE
constexpr int SO_NETNS_COOKIE = 71;
#endif

using clock = std::chrono::steady_clock;

// A listener no process holds is looked for again after 25 ms, then twice as
// long each time up to 2 s, 12 times in all (over some 11 s).
constexpr int kMostTries = 12;
constexpr std::chrono::milliseconds kFirstRetry{25}, kLongestRetry{2000};
// The least time between two searches through every descriptor.
constexpr std::chrono::milliseconds kHolderGap{20};
// Listeners waiting for the thread: beyond this many, a sweep finds the rest.
constexpr std::size_t kMostArrived = 65536;

std::uint64_t own_netns_cookie() {
  vorn::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (s.get() < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) return 0;
  return cookie;
}

// Every record an iterator writes in one run over the kernel's objects.
template <typename Record>
std::vector<Record> run_iterator(int link) {
  std::vector<Record> records;
  vorn::UniqueFd it(bpf_iter_create(link));
  if (it.get() < 0) return records;
  std::vector<char> bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(it.get(), chunk, sizeof chunk);
    // EAGAIN: a million objects gone through with nothing written; a read
    // again goes on from there.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  records.resize(bytes.size() / sizeof(Record));
  std::copy_n(bytes.data(), records.size() * sizeof(Record), reinterpret_cast<char*>(records.data()));
  return records;
}

}  // namespace

bool shut_held_listener(pid_t pid, int fd, std::uint64_t ino) {
  vorn::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return false;
  vorn::UniqueFd held(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
  if (held.get() < 0) return false;
  struct stat st {};
  int listening = 0;
  socklen_t len = sizeof listening;
  // The descriptor may have been closed and its number reused meanwhile.
  if (::fstat(held.get(), &st) != 0 || st.st_ino != ino || !S_ISSOCK(st.st_mode)) return false;
  if (::getsockopt(held.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  return ::shutdown(held.get(), SHUT_RDWR) == 0;
}

CListenShutter::CListenShutter(Programs programs, LogFn log)
    : programs_(programs), log_(std::move(log)), own_netns_(own_netns_cookie()) {
  thread_ = std::thread([this] { run(); });
}

CListenShutter::~CListenShutter() {
  stop();
}

void CListenShutter::shut(std::uint64_t cookie, std::uint64_t ino, std::uint64_t netns, bool nowhere,
                          std::array<std::uint32_t, 2> likely) {
  vorn::Lock lock(mutex_);
  if (arrived_.size() >= kMostArrived && !arrived_.count(cookie)) {
    sweep_ = true;
  } else {
    Pending& p = arrived_[cookie];
    if (ino) p.ino = ino;
    if (netns) p.netns = netns;
    p.nowhere = p.nowhere || nowhere;
    if (likely[0] || likely[1]) p.likely = likely;
  }
  cv_.notify_all();
}

void CListenShutter::sweep() {
  vorn::Lock lock(mutex_);
  sweep_ = true;
  cv_.notify_all();
}

void CListenShutter::stop() {
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void CListenShutter::run() {
  std::map<std::uint64_t, Pending> pending;
  for (;;) {
    bool sweep = false;
    {
      vorn::Lock lock(mutex_);
      auto wake = clock::time_point::max();
      for (const auto& [cookie, p] : pending) wake = std::min(wake, p.due);
      const auto arrived = [this]() VORN_NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || sweep_ || !arrived_.empty();
      };
      if (wake == clock::time_point::max())
        cv_.wait(mutex_, arrived);
      else
        cv_.wait_until(mutex_, wake, arrived);
      if (stopping_) return;
      const auto now = clock::now();
      for (const auto& [cookie, p] : arrived_) {
        given_up_cookies_.erase(cookie);
        Pending& known = pending[cookie];
        if (p.ino) known.ino = p.ino;
        if (p.netns) known.netns = p.netns;
        known.nowhere = known.nowhere || p.nowhere;
        if (p.likely[0] || p.likely[1]) known.likely = p.likely;
        known.due = now;  // a listen again, or an answer: looked at once
      }
      arrived_.clear();
      sweep = sweep_;
      sweep_ = false;
    }
    // Nothing a process does may end this thread.
    try {
      pass(pending, sweep);
    } catch (const std::exception& e) {
      if (log_) log_(std::string("Refused listens: a pass to shut them failed: ") + e.what());
    } catch (...) {
      if (log_) log_("Refused listens: a pass to shut them failed.");
    }
  }
}

std::vector<listen_shut> CListenShutter::shut_marked() {
  return run_iterator<listen_shut>(programs_.shut_link);
}

std::vector<socket_holder> CListenShutter::holders_of(const std::vector<std::uint64_t>& inodes,
                                                      std::uint32_t pid) {
  vorn::UniqueFd one_process;
  if (pid) {
    bpf_iter_link_info info{};
    info.task.pid = pid;
    LIBBPF_OPTS(bpf_link_create_opts, opts);
    opts.iter_info = &info;
    opts.iter_info_len = sizeof info;
    one_process.reset(bpf_link_create(programs_.holders_program, 0, BPF_TRACE_ITER, &opts));
    if (one_process.get() < 0) return {};
  }
  const std::uint8_t one = 1;
  std::vector<std::uint64_t> put;
  for (std::uint64_t ino : inodes)
    if (bpf_map_update_elem(programs_.wanted_fd, &ino, &one, BPF_ANY) == 0) put.push_back(ino);
  std::vector<socket_holder> holders;
  if (!put.empty()) holders = run_iterator<socket_holder>(pid ? one_process.get() : programs_.holders_link);
  for (std::uint64_t ino : put) bpf_map_delete_elem(programs_.wanted_fd, &ino);
  return holders;
}

void CListenShutter::done(std::uint64_t cookie) {
  bpf_map_delete_elem(programs_.denied_fd, &cookie);
}

void CListenShutter::pass(std::map<std::uint64_t, Pending>& pending, bool sweep) {
  const auto now = clock::now();
  const bool any_due =
      std::any_of(pending.begin(), pending.end(), [&](const auto& e) { return e.second.due <= now; });
  if (!any_due && !sweep) return;
  // What the kernel closed, and what it could not.
  std::map<std::uint64_t, listen_shut> seen;
  const bool iterated = programs_.shut_link >= 0;
  if (iterated)
    for (const listen_shut& s : shut_marked()) seen[s.cookie] = s;
  // A marked listener whose report was lost is shut all the same (one given
  // up on is looked for again only at its next report).
  for (const auto& [cookie, s] : seen)
    if (s.outcome != LC_SHUT_DESTROYED && !pending.count(cookie) && !given_up_cookies_.count(cookie))
      pending[cookie] = Pending{s.ino, own_netns_, 0, now, s.outcome == LC_SHUT_UNREACHABLE};

  std::vector<std::uint64_t> searched;  // cookies whose holders are looked for
  std::vector<std::uint64_t> inodes;
  for (auto it = pending.begin(); it != pending.end();) {
    const std::uint64_t cookie = it->first;
    Pending& p = it->second;
    if (p.due > now) {
      ++it;
      continue;
    }
    const auto s = seen.find(cookie);
    const bool here = p.netns == 0 || p.netns == own_netns_;
    if ((s != seen.end() && s->second.outcome == LC_SHUT_DESTROYED) ||
        (s == seen.end() && iterated && here)) {
      // Closed now, or no longer listening.
      done(cookie);
      it = pending.erase(it);
      continue;
    }
    if (s != seen.end() && s->second.ino) p.ino = s->second.ino;
    if (s != seen.end() && s->second.outcome == LC_SHUT_UNREACHABLE) p.nowhere = true;
    if (p.ino && inodes.size() < 1024) {
      searched.push_back(cookie);
      inodes.push_back(p.ino);
    }
    ++it;
  }

  // First in the process that listened and its parent, which hold it most
  // often: a walk through their descriptors alone, whatever other processes
  // hold.
  std::set<std::uint64_t> shut_inodes;
  if (programs_.holders_program >= 0)
    for (std::uint64_t cookie : searched) {
      const Pending& p = pending[cookie];
      for (std::uint32_t pid : p.likely) {
        if (!pid || shut_inodes.count(p.ino)) continue;
        for (const socket_holder& h : holders_of({p.ino}, pid))
          if (shut_held_listener(static_cast<pid_t>(h.tgid), static_cast<int>(h.fd), h.ino)) {
            shut_inodes.insert(h.ino);
            break;
          }
      }
    }
  inodes.erase(std::remove_if(inodes.begin(), inodes.end(), [&](std::uint64_t ino) { return shut_inodes.count(ino); }),
               inodes.end());
  if (!inodes.empty() && now >= next_holder_search_) {
    const auto start = clock::now();
    for (const socket_holder& h : holders_of(inodes))
      if (!shut_inodes.count(h.ino) &&
          shut_held_listener(static_cast<pid_t>(h.tgid), static_cast<int>(h.fd), h.ino))
        shut_inodes.insert(h.ino);
    const auto took = clock::now() - start;
    next_holder_search_ = clock::now() + std::max<clock::duration>(took, kHolderGap);
  } else if (!inodes.empty()) {
    // Searched too recently: at the next search, which counts no try.
    for (std::uint64_t cookie : searched)
      if (!shut_inodes.count(pending[cookie].ino)) pending[cookie].due = next_holder_search_;
  }

  for (auto it = pending.begin(); it != pending.end();) {
    Pending& p = it->second;
    if (p.due > now) {
      ++it;
      continue;
    }
    if (p.ino && shut_inodes.count(p.ino)) {
      done(it->first);
      it = pending.erase(it);
      continue;
    }
    // No process holds it (in flight in a message, or closed in another
    // network namespace): looked for again a little later. One given up on
    // stays among the denied: what comes to it is still dropped.
    if (++p.tries >= kMostTries) {
      if (given_up_cookies_.size() >= kMostArrived) given_up_cookies_.clear();
      given_up_cookies_.insert(it->first);
      ++given_up_;
      if (p.nowhere) ++given_up_nowhere_;
      if (p.netns && p.netns != own_netns_) ++given_up_elsewhere_;
      it = pending.erase(it);
      continue;
    }
    p.due = now + std::min<clock::duration>(kFirstRetry * (1 << (p.tries - 1)), kLongestRetry);
    ++it;
  }
  if (given_up_ && log_ && now - last_give_up_line_ >= std::chrono::minutes(1)) {
    log_("Refused listens no process was seen holding, left listening but taking no connection: " +
         std::to_string(given_up_) + " (" + std::to_string(given_up_nowhere_) +
         " bound to no interface refuse connections, " + std::to_string(given_up_ - given_up_nowhere_) +
         " drop them; " + std::to_string(given_up_elsewhere_) + " in another network namespace).");
    given_up_ = given_up_nowhere_ = given_up_elsewhere_ = 0;
    last_give_up_line_ = now;
  }
}

}  // namespace vorn::shield
