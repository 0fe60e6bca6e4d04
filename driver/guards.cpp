#include "guards.h"

#include <algorithm>
#include <cstdio>

namespace vorn::drv {

namespace {
std::u16string u16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

Rule rule_of(const std::u16string& s) {
  return Rule{s, ascii_lower(s), false};
}

bool starts_with(const std::u16string& s, const std::u16string& p) {
  return s.compare(0, p.size(), p) == 0;
}
}  // namespace

CGuards::CGuards(CDriverCore& core, std::uint32_t control_set) : core_(core) {
  char set[16];
  std::snprintf(set, sizeof set, "%03u", control_set);
  for (const char* service : {"FltMgr", "vornshield", "QEL_VORN", "QEL_ALERT", "QEL_EVENTGLASS"})
    registry_names_.push_back(rule_of(
        u16(std::string("\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet") + set + "\\Services\\" + service + "\\")));
  registry_names_.push_back(rule_of(u"\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\"));
  // Built from the current control set, as key object names show it.
  registry_names_.push_back(rule_of(u16(std::string("\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet") + set +
                                        "\\Control\\Session Manager\\PendingFileRenameOperations")));
  worker_ = std::thread([this] { listen_worker(); });
}

CGuards::~CGuards() {
  stop();
}

void CGuards::stop() {
  {
    vorn::Lock lock(pend_mutex_);
    stopping_ = true;
    pend_cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

bool CGuards::exempt(std::uint64_t pid, bool handle_guards) const {
  if (!core_.any_client_present()) return true;
  if (core_.is_client_process(pid)) return true;
  return handle_guards && pid != 0 &&
         (pid == core_.registered_process(2) || pid == core_.registered_process(3));
}

bool CGuards::ask_clients(std::uint32_t event, const std::u16string& name, int /*owner*/, std::uint64_t pid) {
  EventMessage m;
  m.header.event_code = event;
  m.header.process_id = pid;
  switch (event) {
    case DRV_EVT_UNLOAD_QUERY:
      return core_.unload_verdict(pid) != PORT_VERDICT_DENY;
    case DRV_EVT_REGISTRY: {
      m.name1 = name;
      std::uint32_t v = PORT_VERDICT_UNDECIDED;
      if (core_.client_present(1)) v = core_.ask_user_mode(1, m).verdict;
      if (v != PORT_RESULT_NOTICE_DELIVERED && core_.client_present(2)) core_.ask_user_mode(2, m);
      return false;
    }
    default:
      return true;
  }
}

NTSTATUS CGuards::registry(std::uint64_t pid, const RegistryOp& op) {
  if (!core_.switches().registry_guard || exempt(pid, false)) return STATUS_SUCCESS;
  bool with_name = false;
  switch (op.notify_class) {
    case RegNtPreDeleteKey:
    case RegNtPreRenameKey:
    case RegNtPreFlushKey:
    case RegNtPreUnLoadKey:
    case RegNtPreSetKeySecurity:
    case RegNtPreRestoreKey:
      break;
    case RegNtPreSetValueKey:
    case RegNtPreDeleteValueKey:
    case RegNtPreLoadKey:
    case RegNtPreReplaceKey:
      with_name = true;
      break;
    case RegNtPreSetInformationKey:
      if (op.info_class == KeySetHandleTagsInformation) return STATUS_SUCCESS;
      break;
    case RegNtPreCreateKeyEx:
      if (!(op.desired_access & kRegistryCreateRights)) return STATUS_SUCCESS;
      with_name = true;
      break;
    default:
      return STATUS_SUCCESS;
  }
  std::u16string full;
  const std::u16string name = with_name ? op.name : std::u16string();
  if (!name.empty() && (name[0] == u'\\' || name[0] == u'%' || starts_with(name, u"TRY\\")))
    full = name;
  else if (op.key_object_name.empty())
    full = name;
  else
    full = op.key_object_name + u"\\" + name;
  if (full.empty()) return STATUS_SUCCESS;
  const std::u16string lower = ascii_lower(full);
  for (const Rule& r : registry_names_) {
    if (starts_with(lower, r.lower)) {
      ask_clients(DRV_EVT_REGISTRY, full, 1, pid);
      return STATUS_ACCESS_DENIED;
    }
  }
  return STATUS_SUCCESS;
}

bool CGuards::report_listen(std::uint64_t pid, bool ipv6, std::uint16_t port,
                            const std::array<std::uint8_t, 16>& address, ListenAnswer answer) {
  vorn::Lock lock(pend_mutex_);
  if (core_.unloading() || exempt(pid, false) || stopping_ || reports_ >= kMaxListenReports) return false;
  pend_.push_back(ListenEntry{pid, ipv6, port, address, std::move(answer)});
  ++reports_;
  pend_cv_.notify_all();
  return true;
}

void CGuards::listen_worker() {
  vorn::UniqueLock lock(pend_mutex_);
  for (;;) {
    while (!stopping_ && pend_.empty()) pend_cv_.wait(pend_mutex_);
    if (stopping_) return;
    ListenEntry e = std::move(pend_.front());
    pend_.pop_front();
    lock.unlock();
    EventMessage m;
    m.header.event_code = DRV_EVT_LISTEN;
    m.header.process_id = e.pid;
    ListenArea a;
    a.ipv6 = e.ipv6;
    a.port = e.port;
    a.address = e.address;
    put_listen_area(m.header, a);
    e.answer(core_.ask_user_mode(core_.process_event_client(), m).verdict);
    lock.lock();
    --reports_;
  }
}

}  // namespace vorn::drv
