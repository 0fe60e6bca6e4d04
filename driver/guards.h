#pragma once
// Guards of the product's own processes, threads, registry keys, unload and
// drive letters; net rules, listen checks and port redirection.
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_core.h"

namespace vorn::drv {

constexpr std::uint32_t kProcessRightsGuarded = 0x520C2BEF;
constexpr std::uint32_t kThreadRightsGuarded = 0x520C17B3;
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

// The net record of a packet or rule (the net rule layout).
using PacketRecord = NetRule;

enum class NetVerdict { Pass, Block };

class CGuards {
 public:
  explicit CGuards(CDriverCore& core, std::uint32_t control_set = 1);
  ~CGuards();

  // ---- own processes, threads, registry, unload ----
  // which: true for the handle guards, false for the registry guard.
  bool exempt(std::uint64_t pid, bool handle_guards) const;
  // owner: the client whose process or thread it is (1 or 2).
  bool ask_clients(std::uint32_t event, const std::u16string& name, int owner, std::uint64_t pid);
  // A handle to a process or thread is being made or duplicated: the access
  // the handle gets. owner_pid: the process the object is (or belongs to).
  std::uint32_t process_handle(std::uint64_t opener, std::uint64_t target, std::uint32_t desired,
                               bool kernel);
  std::uint32_t thread_handle(std::uint64_t opener, std::uint64_t owner_pid, std::uint32_t desired,
                              bool kernel);
  // A registry operation: STATUS_ACCESS_DENIED when refused.
  NTSTATUS registry(std::uint64_t pid, const RegistryOp& op);
  const std::vector<Rule>& protected_registry_names() const { return registry_names_; }

  // ---- drive letters ----
  // A device control to the mount point manager with its input buffer.
  NTSTATUS mount_manager_control(std::uint64_t pid, std::uint32_t code, const Bytes& input);

  // ---- net ----
  NetVerdict net_decision(const PacketRecord& p) const;
  // A listen by a process: asks client 2 (else 1) once through the pend list
  // and its worker; false = the listen is blocked.
  bool listen(std::uint64_t pid, bool ipv6, std::uint16_t port, const std::array<std::uint8_t, 16>& address);
  // A listen the host could not hold (it has happened, or the host refused it
  // by rules the client gave): asked of client 2 (else 1) by the same worker,
  // in turn with the listens above; answer gets the verdict
  // (PORT_VERDICT_UNDECIDED without one). False when nothing is asked: the
  // process is exempt, the driver unloads, or kMaxListenReports wait already.
  using ListenAnswer = std::function<void(std::uint32_t verdict)>;
  bool report_listen(std::uint64_t pid, bool ipv6, std::uint16_t port,
                     const std::array<std::uint8_t, 16>& address, ListenAnswer answer);
  static constexpr std::size_t kMaxListenReports = 256;
  // Port redirection: the new destination port of an inbound TCP packet to a
  // public port, and the new source port of an outbound one from a private
  // port; nullopt when the packet is left alone.
  std::optional<std::uint16_t> redirect_inbound(const PacketRecord& p) const;
  std::optional<std::uint16_t> redirect_outbound(const PacketRecord& p) const;
  void stop();

 private:
  struct ListenEntry {
    std::uint64_t pid;
    bool ipv6;
    std::uint16_t port;
    std::array<std::uint8_t, 16> address;
    bool decided = false;   // taken by the worker
    bool answered = false;  // the verdict is in
    bool refuse = false;
    ListenAnswer answer;  // set for a report: nobody waits for it
  };
  void listen_worker();
  bool redirect_ready() const;

  CDriverCore& core_;
  std::vector<Rule> registry_names_;
  std::mutex pend_mutex_;
  std::condition_variable pend_cv_;
  std::list<ListenEntry> pend_;
  std::size_t reports_ = 0;  // entries of reports in pend_
  bool stopping_ = false;
  std::thread worker_;
};

// Does the rule match the packet for the asked action?
bool net_rule_matches(const NetRule& r, const PacketRecord& p, std::uint8_t action);

}  // namespace vorn::drv
