#pragma once
// The small parts of the supervisor that own their data and lock: who may
// send what, the helper table, the restart guard against crash loops and
// the record of the signed stop requests already accepted.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipehand_codes.h"
#include "vorn/ipc.h"

namespace vorn::pipehand {

// Who a message may come from, by the identity the kernel gives the sender.
enum class Sender { admin, web };

class PeerRules {
 public:
  // admin: root or the master's own user (the helpers and the assistant tool
  // run as root); web: those or the web server's account, when it exists.
  PeerRules(std::uint32_t own_uid, std::optional<std::uint32_t> web_uid)
      : own_uid_(own_uid), web_uid_(web_uid) {}
  // The uid of the account named, if there is one.
  static std::optional<std::uint32_t> lookup_user(const std::string& name);
  // uid is filled when the kernel knows the sender.
  bool allows(CIpcPeer& peer, Sender who, std::optional<std::uint32_t>& uid) const;
  // The rule of a code the master handles.
  static Sender sender_of(std::uint32_t code);
  // A code some client may send the master (the others only the master sends).
  static bool handled(std::uint32_t code);
  // What becomes of a connection by its uid at accept: root and the master's
  // own user speak first (a hello, a request, or a probe); the web server's
  // account is known by its uid alone (its module keeps an idle link open);
  // anyone else may send nothing and is refused.
  CIpcGuard::Admit admit(std::optional<std::uint32_t> uid) const;
  // Whether uid may send code.
  bool may_send(std::optional<std::uint32_t> uid, std::uint32_t code) const;

 private:
  std::uint32_t own_uid_;
  std::optional<std::uint32_t> web_uid_;
};

constexpr std::uint64_t kNoPid = ~0ull;

// One record per helper kind: its process id and its connection, from its hello.
class HelperTable {
 public:
  struct Record {
    std::uint64_t pid = kNoPid;
    CIpcPeerPtr peer;
  };
  void set(HelperKind kind, std::uint64_t pid, const CIpcPeerPtr& peer);
  Record get(HelperKind kind);
  // The helper whose connection this was, its record cleared (the order of
  // the search: alert, event monitor, OS information, scanner, watchdog).
  std::optional<HelperKind> release(const CIpcPeerPtr& peer);

 private:
  std::mutex mutex_;
  std::map<HelperKind, Record> records_;
};

// Keeps a helper that dies at once from being started again and again: at
// most `limit` starts within `window`; past that the next start waits.
class RestartGuard {
 public:
  using clock = std::chrono::steady_clock;
  RestartGuard(std::uint32_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  // Records a start at now; how long it must wait first (zero: at once).
  std::chrono::milliseconds admit(HelperKind kind, clock::time_point now);

 private:
  std::uint32_t limit_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<HelperKind, std::deque<clock::time_point>> starts_;
};

// The highest request number of an accepted signed stop, kept in a file so
// that a request is accepted once, also across restarts.
class StopRecord {
 public:
  explicit StopRecord(std::filesystem::path file) : file_(std::move(file)) {}
  // The highest number accepted so far; nothing before the first. Throws
  // when the file holds something else.
  std::optional<std::uint64_t> highest();
  // Keeps n as the highest (written to a new file, then renamed over the
  // old one); throws when it cannot be kept.
  void keep(std::uint64_t n);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

// The helper processes this master started, so that its stop can wait for
// them to end: a master that is gone leaves no helper behind.
class ChildSet {
 public:
  void add(std::uint32_t pid);
  // Waits until every child has ended or the time is up, looking every
  // `look`; the pids still running then (each removed from the set).
  std::vector<std::uint32_t> wait_all_gone(std::chrono::milliseconds limit,
                                           std::chrono::milliseconds look = std::chrono::milliseconds(10));

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> pids_;
};

}  // namespace vorn::pipehand
