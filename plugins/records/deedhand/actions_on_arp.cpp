/*
 * Sets up the worker that judges operation records and gives it its entry points, counters and log
 * lines. The constructor collects the services from the registry and builds the pools; start then
 * adds the task runner, without which post_task refuses. A record enters through handle_arp, is
 * counted, goes to decide_arp and is counted again if denied, while judge_arp serves callers that
 * already know the policy. The counters are atomic and shared by the two paths. Lines about
 * refusals pass a rate limiter before their text is built.
 */
#include "actions_on_arp.h"

#include <unistd.h>

#include <stdexcept>

#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/pool_cfg.h"
#include "vorn/text.h"
#include "vorn/winchore.h"

namespace {
// Turns a missing service into an exception with its own message, so construction stops at the
// first one absent.
template <class T>
std::shared_ptr<T> need(const std::shared_ptr<T>& holder, const char* refusal) {
  if (!holder) throw std::runtime_error(refusal);
  return holder;
}

CTaskcrewPtr make_pool(const std::shared_ptr<CTaskcrewMgmt>& crews, const CPoolCfgPtr& settings,
                       const std::string& name) {
  // Checked before the copy is made; the name in the message tells which of the pools lacks its
  // settings.
  if (!settings) throw std::runtime_error("bad pool cfg! [name]=" + name);
  // The settings object belongs to the configuration: name a copy of it.
  CPoolCfgPtr named;
  settings->pool_cfg_clone(named);
  if (!named) named = settings;
  named->pool_cfg_set_name(name);
  return crews->create_pool(named);
}
}  // namespace

CActionsOnARP::CActionsOnARP(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility = need(registry->get_utility(), "bad utility init!");
  // Required to be present but not kept, like the other bare calls below.
  need(registry->get_crypto(), "bad crypto init!");
  cfg = need(registry->get_cfg(), "bad config init!");
  need(registry->get_locale(), "bad locale init!");
  log = need(registry->get_log(), "bad log init!");
  need(registry->get_net(), "bad net init!");
  need(registry->get_bytebarge(), "bad bytebarge init!");
  deedbook = need(registry->get_deedbook(), "Bad deedbook init!");
  auto crews = need(registry->get_taskcrew(), "Bad thread pool mgmt init!");
  need(registry->get_printvault(), "bad printvault init!");
  policy = need(registry->get_policy(), "bad policy init!");
  tunables = need(registry->get_tunables(), "bad config extension init!");

  wrrf_ = tunables->create_wrrf();
  loadgauge_cfg_ = need(cfg->cfg_get_loadgauge_cfg(), "bad resource monitor cfg!");
  // Host role of the installation, fixed for the life of the process; a host
  // playing both roles judges as host B.
  is_b_ = cfg->cfg_is_host_b();
  load_trusted_processes();
  own_pid_ = static_cast<std::uint32_t>(::getpid());
  restore_pool_ = make_pool(crews, tunables->get_restore_taskcrew(), "DCAODARPI-RESTORE");
  // On host B ring3_pool_ stays null, so ring3_pool() may be used only where is_b() is false.
  if (!is_b_)
    ring3_pool_ = make_pool(crews, tunables->get_ring3_mon_check_obj_pool(), "DCAODARPI-RING3-MON-CHECK-OBJ");
}

void CActionsOnARP::start() {
  // shared_from_this needs an owning shared_ptr, which does not exist while the constructor runs.
  // Call start once the object is owned and before the first post_task.
  tasks_ = make_deedhand_tasks(shared_from_this());
}

// On Windows the full program paths are listed, on other platforms a directory instead. Without
// winchore both lists stay empty, and a name that yields no path is skipped.
void CActionsOnARP::load_trusted_processes() {
  if (utility->util_is_windows()) {
    auto winchore = registry_->get_winchore();
    if (!winchore) return;
    for (const char* name :
         {"system32\\csrss.exe", "system32\\svchost.exe", "system32\\services.exe", "system32\\conhost.exe",
          "system32\\CompatTelRunner.exe", "System32\\wbem\\WmiPrvSE.exe"}) {
      auto path = winchore->winchore_system_path(name);
      if (!path.empty()) trusted_processes_.push_back(path);
    }
  } else {
    trusted_dirs_.push_back(L"/etc/hushhound/server/bin/");
  }
}

void CActionsOnARP::get_counters(bool reset, std::uint64_t& records, std::uint64_t& denied,
                                 std::uint64_t& tasks_b, std::uint64_t& tasks_a,
                                 std::uint64_t& moved_to_evidence) {
  // The wire value of a kind less one is its slot, the same mapping count_result uses, so these
  // kinds must keep the values 1 to 5.
  records = counters_[to_wire(CounterKind::record) - 1].load();
  denied = counters_[to_wire(CounterKind::denied) - 1].load();
  tasks_b = counters_[to_wire(CounterKind::task_b) - 1].load();
  tasks_a = counters_[to_wire(CounterKind::task_a) - 1].load();
  moved_to_evidence = counters_[to_wire(CounterKind::moved_to_evidence) - 1].load();
  if (!reset) return;
  for (auto& counter : counters_) counter.exchange(0);
}

// Returns the new total for kinds 1 to 5 when counted here, otherwise 0. Kind 3 raises
// counters_[2]; kind 12 is valid but has no slot, so only the policy hears of it. Kinds 0 and 26
// throw, though only when counting here applies.
std::uint64_t CActionsOnARP::count_result(const std::shared_ptr<CMonitorPLC>& plc, std::uint32_t kind,
                                          bool count_here) {
  std::uint64_t value = 0;
  if (!(plc && plc->is_cache_file_skip_disabled()) && count_here) {
    if (kind == 0 || kind > 25)
      throw std::runtime_error("[deedhand,ixc] bad cfs type! val=" + std::to_string(kind));
    if (kind <= 5) value = ++counters_[kind - 1];
  }
  // Reached even when the local count was skipped, so the policy's own counter still moves.
  if (plc) plc->inc_change_counter(kind);
  return value;
}

std::uint32_t CActionsOnARP::handle_arp(const CARPPtr& record) {
  // The policy is not known yet, so this goes to the local counter only, and the new total serves
  // as the record's sequence number.
  auto seq = count_result(nullptr, CounterKind::record, true);
  std::shared_ptr<CMonitorPLC> plc;
  const auto result = decide_arp(record, seq, plc);
  // decide_arp may have filled plc by now; if it is still null, the denial is counted here alone.
  if (result == ArpResult::deny) count_result(plc, CounterKind::denied, true);
  return to_wire(result);
}

std::uint32_t CActionsOnARP::judge_arp(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                                       std::uint8_t* verdict) {
  std::uint8_t own = 0;
  // A caller that does not want the verdict may pass null; the judgement then writes to a local
  // byte.
  const auto decision = judge_arp_impl(plc, record, verdict ? verdict : &own, true);
  // The caller knows the policy and takes a record that cannot be judged as a failure.
  if (decision.is_refused()) throw std::runtime_error(decision.refusal);
  return to_wire(decision.result);
}

void CActionsOnARP::post_task(const std::shared_ptr<CMonitorPLC>& plc, const CARPPtr& record,
                              std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                              const std::shared_ptr<CFileObjInfo>& file_record) {
  if (!tasks_) throw std::runtime_error("[deedhand,pt]bad task init!");
  tasks_->post_task(plc, record, reason, progress, file_record);
}

bool CActionsOnARP::is_own_process(const CARPPtr& record) {
  auto& context = record->get_context();
  // A record without a context is never taken for an own one.
  return context && context->context_get_pid() == own_pid_;
}

void CActionsOnARP::write_record_line(const CARPPtr& record, const std::string& text, std::uint32_t id,
                                      std::uint32_t level) {
  std::string line = level == 2 ? "[Failed]" : "";
  line += text + " [Append info]=" + record->to_text();
  utility->util_log_event(id, line, level);
}

bool CActionsOnARP::refusal_due(const CARPPtr& record, const std::string& kind, bool per_object,
                                std::string& suffix) {
  // The process the driver names the event's (a process record's pid is its own).
  auto& context = record->get_context();
  // Without a context the record's own pid has to identify the process.
  std::string peer = std::to_string(context ? context->context_get_pid() : record->get_pid());
  // The zero character keeps pid and path apart: without it, pid 12 with path 3/x and pid 123 with
  // path /x would give the same key.
  if (per_object) peer += '\0' + utility->util_wide_to_utf8(record->get_obj_path_w());
  // Each user has the lines of a kind to itself: one user's refusals in a
  // loop never silence another's first.
  std::string user;
  if (context) {
    user = context->context_get_process_user();
    // The thread's user is used only when the process's is empty. Records without a context share
    // the empty user.
    if (user.empty()) user = context->context_get_thread_user();
  }
  std::uint64_t left_out = 0;
  // When no line is due, suffix is left untouched and the caller must not write.
  if (!refusal_lines_.due(peer, kind, utility->util_clock()->steady_now(), left_out, user)) return false;
  suffix = vorn::CLineLimiter::left_out_text(left_out);
  return true;
}

void CActionsOnARP::write_refusal_line(const CARPPtr& record, const std::string& kind,
                                       const std::string& text, std::uint32_t id, std::uint32_t level) {
  std::string suffix;
  // Asked before to_text, so a suppressed line costs no text. The limit here is by process and
  // kind, not by object.
  if (!refusal_due(record, kind, false, suffix)) return;
  std::string line = level == 2 ? "[Failed]" : "";
  line += text + " [Append info]=" + record->to_text() + suffix;
  utility->util_log_event(id, line, level);
}

void CActionsOnARP::write_policy_record_line(const CARPPtr& record, const std::string& text,
                                             std::uint32_t level) {
  // Only the log id depends on the host role; the wording is the same on both hosts.
  write_record_line(record, text, is_b_ ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, level);
}
