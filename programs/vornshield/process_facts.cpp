#include "process_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "proc_events.h"

namespace vorn::shield {

namespace {
// Kept facts are dropped all at once past this many processes or threads.
constexpr std::size_t kFactsLimit = 4096;
// A gone process's parent is known this long (its changes' notices are read
// within moments), for this many processes at most.
constexpr auto kEndedKept = std::chrono::seconds(60);
constexpr std::size_t kMostEnded = 4096;

struct ThreadFacts {
  int pid;
  std::uint32_t uid;
};

// From the status file: a process that changed its user is not dumpable, its
// /proc files belong to root, so their owner does not tell the user.
ThreadFacts facts_of(int tid) {
  ThreadFacts f{tid, kUnknownUid};
  char path[48], text[1024];
  std::snprintf(path, sizeof path, "/proc/%d/status", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return f;
  text[n] = '\0';
  if (const char* t = std::strstr(text, "\nTgid:")) f.pid = std::atoi(t + 6);
  unsigned real = 0, effective = 0;
  if (const char* u = std::strstr(text, "\nUid:"); u && std::sscanf(u + 5, "%u %u", &real, &effective) == 2)
    f.uid = effective;
  return f;
}
}  // namespace

void CProcessFacts::keep(bool keep) {
  vorn::Lock lock(mutex_);
  keep_ = keep;
  ++generation_;
  process_of_thread_.clear();
  ancestry_.clear();
}

void CProcessFacts::ended(int tid, int tgid, int parent) {
  vorn::Lock lock(mutex_);
  ++generation_;
  if (tid < 0) {
    process_of_thread_.clear();
    ancestry_.clear();
    return;
  }
  process_of_thread_.erase(tid);
  if (tid != tgid) return;
  if (parent > 0) {
    // Oldest first: an exit costs what it expires, not a walk of all kept
    // (the fanotify reader waits for this lock at every open).
    const auto now = std::chrono::steady_clock::now();
    while (!ended_order_.empty() && now - ended_order_.front().first > kEndedKept) {
      const auto it = ended_.find(ended_order_.front().second);
      if (it != ended_.end() && it->second.second == ended_order_.front().first) ended_.erase(it);
      ended_order_.pop_front();
    }
    if (ended_.size() >= kMostEnded || ended_order_.size() >= 2 * kMostEnded) {
      ended_.clear();
      ended_order_.clear();
    }
    ended_[tgid] = {parent, now};
    ended_order_.emplace_back(now, tgid);
  }
  // Its children now have other parents.
  for (auto it = ancestry_.begin(); it != ancestry_.end();)
    it = std::find(it->second.begin(), it->second.end(), tgid) != it->second.end() ? ancestry_.erase(it)
                                                                                  : std::next(it);
}

bool CProcessFacts::end_known(int pid) {
  vorn::Lock lock(mutex_);
  return !keep_ || ended_.count(pid) > 0;
}

int CProcessFacts::process_of(int tid, std::uint32_t* uid) {
  std::uint64_t generation;
  {
    vorn::Lock lock(mutex_);
    auto it = process_of_thread_.find(tid);
    if (keep_ && it != process_of_thread_.end()) {
      if (uid) *uid = it->second.second;
      return it->second.first;
    }
    generation = generation_;
  }
  const ThreadFacts f = facts_of(tid);
  if (uid) *uid = f.uid;
  vorn::Lock lock(mutex_);
  if (keep_ && generation == generation_) {
    if (process_of_thread_.size() >= kFactsLimit) process_of_thread_.clear();
    process_of_thread_[tid] = {f.pid, f.uid};
  }
  return f.pid;
}

std::vector<int> CProcessFacts::ancestry(int pid) {
  std::uint64_t generation;
  {
    vorn::Lock lock(mutex_);
    auto it = ancestry_.find(pid);
    if (keep_ && it != ancestry_.end()) return it->second;
    generation = generation_;
  }
  std::vector<int> chain;
  for (int p = pid, depth = 0; p > 1 && depth < kMostAncestors; ++depth) {
    chain.push_back(p);
    int parent = process_parent(p);
    if (parent <= 0) {
      // Gone already: the parent the process connector named at its end.
      vorn::Lock lock(mutex_);
      auto it = ended_.find(p);
      if (it != ended_.end()) parent = it->second.first;
    }
    p = parent;
  }
  vorn::Lock lock(mutex_);
  if (keep_ && generation == generation_) {
    if (ancestry_.size() >= kFactsLimit) ancestry_.clear();
    ancestry_[pid] = chain;
  }
  return chain;
}

}  // namespace vorn::shield
