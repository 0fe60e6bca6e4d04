#pragma once
// The listen checks: the cgroup program of bpf/listen_check.bpf.c on bind4 and
// bind6, the rules it decides with, the answers kept for it, and the reports
// it makes of each TCP bind it looked at.
#include <atomic>
#include <filesystem>
#include <functional>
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
  // answers kept so far go.
  void update(bool active, const std::vector<drv::ListenRule>& rules,
              const std::vector<std::uint32_t>& exempt, bool forget);
  // The client's answer to an undecided listen: it decides the next one.
  void keep_answer(const listen_key& key, bool deny);
  // Detaches the program and stops the reports (also at destruction).
  void stop();
  bool attached() const { return attached_; }
  const std::filesystem::path& cgroup() const { return cgroup_; }

 private:
  void load_and_attach();
  void read_reports();
  void write_rules(const std::vector<drv::ListenRule>& rules);

  std::filesystem::path cgroup_;
  LogFn log_;
  ReportFn report_;
  vorn::Mutex mutex_;  // orders updates, answers and the stop
  bpf_object* object_ = nullptr;
  bpf_link* links_[2] = {nullptr, nullptr};
  ring_buffer* ring_ = nullptr;
  int settings_fd_ = -1, rules_fd_ = -1, exempt_fd_ = -1, answers_fd_ = -1, dropped_fd_ = -1;
  std::vector<std::uint32_t> exempt_ VORN_GUARDED_BY(mutex_);
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> attached_{false};
  std::thread reader_;
};

}  // namespace vorn::shield
