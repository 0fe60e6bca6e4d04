#pragma once
// The listen checks: the cgroup programs of bpf/listen_check.bpf.c on
// post_bind4, post_bind6, sock_ops and ingress, the rules they decide with,
// the answers kept for them, and the reports they make of each TCP bind and
// listen they looked at. A listen refused where nothing can fail it (no bind
// chose its port, or a kept answer refuses it after its bind passed) takes no
// connection from the moment it is refused, and is shut by the shutter
// (listen_shutter.h), off the thread that reads the reports.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpf/listen_check.h"
#include "driver/port_codec.h"
#include "vorn/thread_annotations.h"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

namespace vorn::shield {

class CListenShutter;

// The root of the cgroup-v2 hierarchy as this process's mount table shows
// it; empty when none is mounted.
std::filesystem::path cgroup2_root();

class CListenChecks {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using ReportFn = std::function<void(const listen_report&)>;

  // cgroup: the cgroup-v2 directory the program is attached to (it decides
  // for every process below it). report runs on the reader's thread.
  CListenChecks(std::filesystem::path cgroup, LogFn log, ReportFn report);
  ~CListenChecks();
  CListenChecks(const CListenChecks&) = delete;
  CListenChecks& operator=(const CListenChecks&) = delete;

  // What the program decides with; inactive, it lets every bind through
  // unreported. The program is loaded and attached at the first activation;
  // throws with the reason when the kernel does not take it. forget: the
  // answers kept so far go. The new rules replace the old at once: a bind
  // meanwhile meets one or the other. False when stopped (nothing changed).
  bool update(bool active, const std::vector<drv::ListenRule>& rules,
              const std::vector<std::uint32_t>& exempt, bool forget);
  // The client's answer to an undecided listen: it decides the next one, and
  // a refusal shuts the socket of the report (cookie) if it listens by now
  // (a moment later, on the shutter's thread).
  void keep_answer(const listen_key& key, bool deny, std::uint64_t cookie);
  // Detaches the program and stops the reports (also at destruction).
  void stop();
  bool attached() const { return attached_; }
  const std::filesystem::path& cgroup() const { return cgroup_; }

 private:
  void load_and_attach();
  // Opens and loads the object (without the shutting iterator: where the
  // kernel cannot close sockets for it); false with the reason.
  bool open_and_load(bool with_shutting, std::string& why);
  // Detaches and frees what load_and_attach made.
  void release();
  void read_reports();
  void write_rules(const std::vector<drv::ListenRule>& rules, std::uint32_t bank);

  std::filesystem::path cgroup_;
  LogFn log_;
  ReportFn report_;
  vorn::Mutex mutex_;  // orders updates, answers and the stop
  bpf_object* object_ = nullptr;
  bpf_link* links_[4] = {nullptr, nullptr, nullptr, nullptr};
  bpf_link* iterators_[2] = {nullptr, nullptr};  // the shutting iterator, the holder iterator
  std::unique_ptr<CListenShutter> shutter_;
  ring_buffer* ring_ = nullptr;
  int bank_fd_ = -1, settings_fd_ = -1, rules_fd_ = -1, exempt_fd_ = -1, answers_fd_ = -1, dropped_fd_ = -1,
      listeners_fd_ = -1, denied_fd_ = -1;
  std::vector<std::uint32_t> exempt_ VORN_GUARDED_BY(mutex_);
  std::uint32_t bank_ VORN_GUARDED_BY(mutex_) = 0;  // the bank of rules in use
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> attached_{false};
  std::thread reader_;
};

}  // namespace vorn::shield
