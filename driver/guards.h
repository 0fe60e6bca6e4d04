#pragma once
// Guards of the product's registry keys and unload, and listen checks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_core.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::drv {

constexpr std::uint32_t kRegistryCreateRights = 0x520C0026;

// Registry notification classes the guard looks at.
enum RegNotifyClass : std::uint32_t {
  RegNtPreDeleteKey = 0,
  RegNtPreSetValueKey = 1,
  RegNtPreDeleteValueKey = 2,
  RegNtPreSetInformationKey = 3,
  RegNtPreRenameKey = 4,
  RegNtPreCreateKeyEx = 26,
  RegNtPreFlushKey = 30,
  RegNtPreLoadKey = 32,
  RegNtPreUnLoadKey = 34,
  RegNtPreSetKeySecurity = 38,
  RegNtPreRestoreKey = 41,
  RegNtPreReplaceKey = 45,
};
constexpr std::uint32_t KeySetHandleTagsInformation = 5;

// One registry operation as the callback sees it.
struct RegistryOp {
  std::uint32_t notify_class = 0;
  std::u16string key_object_name;    // the name of the key (or root) object; empty: no valid object
  std::u16string name;               // value, sub-key, key or file name the operation names
  std::uint32_t info_class = 0;      // set key information
  std::uint32_t desired_access = 0;  // create key
};

class CGuards {
 public:
  explicit CGuards(CDriverCore& core, std::uint32_t control_set = 1);
  ~CGuards();

  // ---- own processes, threads, registry, unload ----
  // which: true for the handle guards, false for the registry guard.
  bool exempt(std::uint64_t pid, bool handle_guards) const;
  // The clients asked about an unload (true: it may go on) or told of a
  // guarded registry write (false: refused). Neither reads owner.
  bool ask_clients(std::uint32_t event, const std::u16string& name, int owner, std::uint64_t pid);
  // A registry operation: STATUS_ACCESS_DENIED when refused.
  NTSTATUS registry(std::uint64_t pid, const RegistryOp& op);
  const std::vector<Rule>& protected_registry_names() const { return registry_names_; }

  // ---- net ----
  // A listen the host could not hold (it has happened, or the host refused it
  // by rules the client gave): asked of client 2 (else 1) by one worker, in
  // turn; answer gets the verdict (PORT_VERDICT_UNDECIDED without one). False
  // when nothing is asked: the process is exempt, the driver unloads, or
  // kMaxListenReports wait already.
  using ListenAnswer = std::function<void(std::uint32_t verdict)>;
  bool report_listen(std::uint64_t pid, bool ipv6, std::uint16_t port,
                     const std::array<std::uint8_t, 16>& address, ListenAnswer answer);
  static constexpr std::size_t kMaxListenReports = 256;
  void stop();

 private:
  struct ListenEntry {
    std::uint64_t pid;
    bool ipv6;
    std::uint16_t port;
    std::array<std::uint8_t, 16> address;
    ListenAnswer answer;
  };
  void listen_worker();

  CDriverCore& core_;
  std::vector<Rule> registry_names_;
  // The listen reports waiting for the worker.
  vorn::Mutex pend_mutex_;
  vorn::CondVar pend_cv_;
  std::deque<ListenEntry> pend_ VORN_GUARDED_BY(pend_mutex_);
  std::size_t reports_ VORN_GUARDED_BY(pend_mutex_) = 0;  // in pend_ or being asked
  bool stopping_ VORN_GUARDED_BY(pend_mutex_) = false;
  std::thread worker_;
};

}  // namespace vorn::drv
