#pragma once
// Shuts the listeners the listen checks refused where nothing could fail
// them, by the kernel's view of the sockets rather than by a search through
// every process's descriptors: the shutting iterator of
// bpf/listen_check.bpf.c closes each marked TCP listener of this network
// namespace wherever it lives (held by a process that did not make it, or by
// none while in flight in a message). What it cannot close (an MPTCP
// socket's first subflow, which it makes unreachable instead; a socket of
// another network namespace; any socket where the kernel cannot close them
// for a BPF program) is shut through a process that holds it, found by the
// holder iterator in the kernel (in the process that listened and its parent
// first, then in every process), and looked for again a few times while no
// process holds it. Meanwhile, and after it is given up on, it takes no
// connection (bpf/listen_check.bpf.c binds it to no interface and drops what
// comes to it). All of it on a thread of its own.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf/listen_check.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

// Shuts the socket held as descriptor fd of process pid if it is still the
// listening socket of inode ino: it stops listening and its accept fails, in
// every process that holds it.
bool shut_held_listener(pid_t pid, int fd, std::uint64_t ino);

class CListenShutter {
 public:
  using LogFn = std::function<void(const std::string&)>;
  struct Programs {
    int shut_link = -1;     // the shutting iterator's link; -1 where the kernel cannot close sockets for it
    int holders_link = -1;     // the holder iterator's link
    int holders_program = -1;  // its program, for a walk through one process's descriptors
    int wanted_fd = -1;     // the inodes the holder iterator looks for
    int denied_fd = -1;     // the cookies of listeners the client refused
  };
  CListenShutter(Programs programs, LogFn log);
  ~CListenShutter();
  CListenShutter(const CListenShutter&) = delete;
  CListenShutter& operator=(const CListenShutter&) = delete;

  // A listener to shut: its cookie, the inode processes hold (0 unknown),
  // its network namespace's cookie (0 unknown: taken for this one's), and
  // whether it was bound to no interface at its refusal (a connection to it
  // is refused; else what comes to it is dropped), and the processes likely
  // to hold it (the one that listened and its parent; 0 none), looked in
  // before every process is.
  void shut(std::uint64_t cookie, std::uint64_t ino, std::uint64_t netns, bool nowhere = false,
            std::array<std::uint32_t, 2> likely = {});
  // A pass over every marked listener, for one whose report was lost.
  void sweep();
  void stop();

 private:
  struct Pending {
    std::uint64_t ino = 0, netns = 0;
    int tries = 0;
    std::chrono::steady_clock::time_point due;
    bool nowhere = false;
    std::array<std::uint32_t, 2> likely{};
  };
  void run();
  void pass(std::map<std::uint64_t, Pending>& pending, bool sweep);
  std::vector<listen_shut> shut_marked();
  // The descriptors of those sockets in every process, or in process pid
  // alone (none where the kernel cannot walk one process's alone).
  std::vector<socket_holder> holders_of(const std::vector<std::uint64_t>& inodes, std::uint32_t pid = 0);
  void done(std::uint64_t cookie);

  const Programs programs_;
  const LogFn log_;
  std::uint64_t own_netns_ = 0;
  // The holder search walks every descriptor in the kernel: the next starts
  // no sooner after the last than that one took.
  std::chrono::steady_clock::time_point next_holder_search_{};
  std::chrono::steady_clock::time_point last_give_up_line_{};
  // Given up on since the last line: all, those bound to no interface, those
  // of another network namespace.
  std::uint64_t given_up_ = 0, given_up_nowhere_ = 0, given_up_elsewhere_ = 0;
  std::set<std::uint64_t> given_up_cookies_;  // left as they are until reported again

  // What the ring buffer's callback hands the thread.
  vorn::Mutex mutex_;
  std::condition_variable_any cv_;
  std::map<std::uint64_t, Pending> arrived_ VORN_GUARDED_BY(mutex_);
  bool sweep_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vorn::shield
