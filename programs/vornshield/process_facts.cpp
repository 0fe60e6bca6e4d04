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
constexpr std::size_t kFactsLimit = 16384;
// Exits known one by one, at most; past them, what was read before the
// oldest forgotten is read again.
constexpr std::size_t kMostEndedKnown = 65536;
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
  trusted_from_ = ++exits_;
  process_of_thread_.clear();
  ancestry_.clear();
  ended_at_.clear();
  ended_at_order_.clear();
}

bool CProcessFacts::still_holds(std::uint64_t exits, const int* ids, std::size_t count) const {
  if (exits < trusted_from_) return false;
  if (exits == exits_) return true;
  for (std::size_t i = 0; i < count; ++i)
    if (auto it = ended_at_.find(ids[i]); it != ended_at_.end() && it->second > exits) return false;
  return true;
}

const std::vector<int>* CProcessFacts::kept_chain(int pid) const {
  auto it = ancestry_.find(pid);
  if (it == ancestry_.end() || !still_holds(it->second.exits, it->second.pids.data(), it->second.pids.size()))
    return nullptr;
  return &it->second.pids;
}

void CProcessFacts::ended(int tid, int tgid, int parent) {
  vorn::Lock lock(mutex_);
  ++exits_;
  if (tid < 0) {
    // Exits were lost: nothing read before can be checked against them.
    trusted_from_ = exits_;
    process_of_thread_.clear();
    ancestry_.clear();
    ended_at_.clear();
    ended_at_order_.clear();
    return;
  }
  process_of_thread_.erase(tid);
  ended_at_[tid] = exits_;
  ended_at_order_.emplace_back(exits_, tid);
  if (ended_at_order_.size() > kMostEndedKnown) {
    // Forgotten one by one: what was read before it is no longer trusted.
    const auto [at, id] = ended_at_order_.front();
    ended_at_order_.pop_front();
    if (auto it = ended_at_.find(id); it != ended_at_.end() && it->second == at) ended_at_.erase(it);
    trusted_from_ = std::max(trusted_from_, at);
  }
  if (tid != tgid || parent <= 0) return;
  // Oldest first: an exit costs what it expires.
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

bool CProcessFacts::end_known(int pid) {
  vorn::Lock lock(mutex_);
  return !keep_ || ended_.count(pid) > 0;
}

int CProcessFacts::process_of(int tid, std::uint32_t* uid) {
  std::uint64_t exits;
  {
    vorn::Lock lock(mutex_);
    // A thread's exit takes its entry away.
    auto it = process_of_thread_.find(tid);
    if (keep_ && it != process_of_thread_.end()) {
      if (uid) *uid = it->second.uid;
      return it->second.pid;
    }
    exits = exits_;
  }
  const ThreadFacts f = facts_of(tid);
  if (uid) *uid = f.uid;
  vorn::Lock lock(mutex_);
  // Kept unless the thread ended while it was read.
  if (keep_ && still_holds(exits, &tid, 1)) {
    if (process_of_thread_.size() >= kFactsLimit) process_of_thread_.clear();
    process_of_thread_[tid] = {f.pid, f.uid};
  }
  return f.pid;
}

std::vector<int> CProcessFacts::ancestry(int pid) {
  std::uint64_t exits;
  bool keep;
  {
    vorn::Lock lock(mutex_);
    keep = keep_;
    if (keep)
      if (const auto* chain = kept_chain(pid)) return *chain;
    exits = exits_;
  }
  std::vector<int> chain;
  for (int p = pid; p > 1 && static_cast<int>(chain.size()) < kMostAncestors;) {
    chain.push_back(p);
    int parent = process_parent(p);
    vorn::Lock lock(mutex_);
    if (parent <= 0) {
      // Gone already: the parent the process connector named at its end.
      auto it = ended_.find(p);
      if (it != ended_.end()) parent = it->second.first;
    }
    p = parent;
    // A parent whose chain is kept: the rest is that chain.
    if (const auto* rest = keep && p > 1 ? kept_chain(p) : nullptr) {
      const std::size_t room = static_cast<std::size_t>(kMostAncestors) - chain.size();
      chain.insert(chain.end(), rest->begin(),
                   rest->begin() + static_cast<long>(std::min(room, rest->size())));
      break;
    }
  }
  vorn::Lock lock(mutex_);
  if (keep_ && still_holds(exits, chain.data(), chain.size())) {
    if (ancestry_.size() >= kFactsLimit) ancestry_.clear();
    ancestry_[pid] = Chain{chain, exits};
  }
  return chain;
}

}  // namespace vorn::shield
