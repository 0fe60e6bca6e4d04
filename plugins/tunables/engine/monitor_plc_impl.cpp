/*
 * Sets up the engine of one policy and provides the groundwork its other parts call: registry
 * services, the installed HDB, the smart-sync object, template records, path keys and log lines.
 * The constructor fetches the utility, configuration and crypto services once, while later
 * plug-ins are looked up at each use. The side is held in ab_flag, 1 for A and 2 for B, and
 * decides which calls are allowed and how records and log lines are marked. A stop is seen through
 * need_exit, which need_exit_now reads and abort_if_stopping turns into an exception.
 */
#include "monitor_plc_impl.h"

#include <stdexcept>

#include "../smart_sync.h"
#include "../smart_sync_cfg_impl.h"
#include "monitor_obj_handle.h"
#include "vorn/crypto.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/tunables.h"
#include "vorn/web_epoch.h"

CMonitorPLCImpl::CMonitorPLCImpl(const CGlobalClsPtr& registry, std::uint32_t local_hash_algorithm)
    : CQELClassCounter(registry, "MNTPI"), CLanguage(registry), local_hash_algorithm(local_hash_algorithm) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  crypto_ = registry->get_crypto();
  settings_.smart_sync_cfg = vorn::tunables::make_smart_sync_cfg();
  // The factor scales a base of 100000 and the fraction is cut off: a factor of 0.5 gives a queue
  // of 50000.
  settings_.sync_max_queue_size = static_cast<std::uint32_t>(100000.0 * cfg_->cfg_get_arp_queue_factor());
  {
    vorn::Lock lock(timer_mutex_);
    timer_service_ = utility_->util_make_io_runner(1);
    timer_service_->io_runner_start(1);
  }
  hdb_.start_unloaded_report_clock(utility_->util_now());
}

CMonitorPLCImpl::~CMonitorPLCImpl() = default;

// The plug-ins loaded after the extended configuration are looked up when used.
std::shared_ptr<CDeedhand> CMonitorPLCImpl::deedhand() {
  auto d = registry_->get_deedhand();
  if (!d) throw std::runtime_error("Bad deedhand Init!");
  return d;
}

std::shared_ptr<CPrintvault> CMonitorPLCImpl::printvault() {
  auto p = registry_->get_printvault();
  if (!p) throw std::runtime_error("bad printvault init!");
  return p;
}

std::shared_ptr<CTunables> CMonitorPLCImpl::tunables() {
  auto t = registry_->get_tunables();
  if (!t) throw std::runtime_error("bad tunables init!");
  return t;
}

// One common pair is enough: the first parts must be equal and the second parts may differ in
// case. An A policy, or an empty or null list on either side, never matches.
bool CMonitorPLCImpl::is_match_a(const std::shared_ptr<MatchAList>& pairs) {
  if (settings_.ab_flag == 1 || !pairs || pairs->empty() || !settings_.match_a || settings_.match_a->empty())
    return false;
  for (auto& mine : *settings_.match_a)
    for (auto& theirs : *pairs)
      if (mine.first == theirs.first && utility_->util_iequals(mine.second, theirs.second)) return true;
  return false;
}

std::shared_ptr<CHashDB> CMonitorPLCImpl::get_hash_db() {
  return hdb_.get();
}

// Best effort: without a bridge or link there is nothing to drop, and an exception is swallowed so
// that installing an HDB or switching reads off still succeeds.
void CMonitorPLCImpl::drop_driver_kept() {
  try {
    auto bridge = registry_->get_kernbridge();
    if (auto link = bridge ? bridge->get_driver_link() : nullptr) link->drop_kept_verdicts(nullptr);
  } catch (...) {
  }
}

void CMonitorPLCImpl::set_hash_db(const std::shared_ptr<CHashDB>& db) {
  // The new HDB goes in before the verdicts are dropped; the other way round, a verdict judged by
  // the old HDB could be kept in between and outlast the change.
  hdb_.set(db);
  // The driver's kept verdicts of read-only opens rest on the HDB they were judged by.
  drop_driver_kept();
}

// With set false this only reads the switch, and value is ignored.
bool CMonitorPLCImpl::rw_allow_read(bool set, bool value) {
  // Reads switched off: the web servers' kept "serve"s end first, and the
  // driver's kept verdicts of reads.
  if (set && !value && cfg_) vorn::web_epoch_bump_of(*cfg_);
  if (set) settings_.rw_allow_read_ = value;
  if (set && !value) drop_driver_kept();
  return settings_.rw_allow_read_;
}

bool CMonitorPLCImpl::rw_allow_write(bool set, bool value) {
  if (set) settings_.rw_allow_write_ = value;
  return settings_.rw_allow_write_;
}

std::uint64_t CMonitorPLCImpl::get_change_counter(std::uint32_t type) {
  return tasks_.change_counter(type);
}

std::uint64_t CMonitorPLCImpl::inc_change_counter(std::uint32_t type) {
  return tasks_.count_change(type);
}

// Smart-Sync policies hand every record to host B; their smart-sync object
// queues it once it runs.
bool CMonitorPLCImpl::submit_to_smart_sync(const CARPPtr& record) {
  if (!is_smart_sync_mode()) return false;
  // The caller gets true even when no smart-sync object exists yet: it tells that the policy is of
  // this kind, not that the record was queued.
  if (auto sync = get_smart_sync()) sync->smart_sync_submit(record);
  return true;
}

std::shared_ptr<CSmartSync> CMonitorPLCImpl::get_smart_sync() {
  return smart_sync_.get();
}

void CMonitorPLCImpl::set_smart_sync(std::shared_ptr<CSmartSync> object) {
  smart_sync_.set(std::move(object));
}

std::shared_ptr<CIoRunner> CMonitorPLCImpl::timer_runner() {
  // The lock covers only the copying of the pointer; the caller's copy keeps the runner alive even
  // if a stop takes it out of the engine meanwhile.
  vorn::Lock lock(timer_mutex_);
  return timer_service_;
}

CARPPtr CMonitorPLCImpl::make_template_arp(const std::wstring& path, bool is_dir) {
  auto deedbook = registry_->get_deedbook();
  if (!deedbook) throw std::runtime_error("bad Deedbook init!");
  // The record wants its source first and its path before the detail code.
  CARPPtr out = deedbook->new_arp(true);
  out->set_source(ARP_SRC_TEMPLATE);
  out->set_pos(3);
  out->set_obj_path_dir(path, is_dir ? 1 : 0);
  out->set_sfop(is_b_policy() ? ARP_OP_TPL_CREATE : ARP_OP_TPL_READ);
  return out;
}

bool CMonitorPLCImpl::need_exit_now() const {
  // The stop flag is a plain byte because is_policy_need_exit hands out its address, so the atomic
  // access has to be made at each read.
  return std::atomic_ref<const std::uint8_t>(need_exit).load() != 0;
}

void CMonitorPLCImpl::abort_if_stopping() {
  if (!need_exit_now()) return;
  report_event(translate("User ask policy stop.We should stop all work..."), vorn::log_level::NOTICE);
  throw std::runtime_error(translate("Policy stopped!"));
}

// Each side is tested for its own value, so a flag that is neither 1 nor 2 fails both ways.
void CMonitorPLCImpl::check_ab_flag(bool want_b) {
  if (want_b && settings_.ab_flag != 2) throw std::runtime_error("Bad ab_flag! Only accept B policy.");
  if (!want_b && settings_.ab_flag != 1) throw std::runtime_error("Bad ab_flag! Only accept A policy.");
}

void CMonitorPLCImpl::ensure_hdb_loaded() {
  if (settings_.ab_flag != 1) return;
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,mshdl]HDB NOT init! [plc]=") + settings_.plc_name);
  if (!hdb->is_loaded()) throw std::runtime_error(translate("[mpi,mshdl] HDB NOT loaded."));
}

// The path is brought to its table form, turned into UTF-8 and then made a key by the
// configuration. Entries must be stored and looked up through this one function, or two spellings
// of a path could miss each other.
std::string& CMonitorPLCImpl::make_path_key(CMonitorPLCImpl& engine, std::string& key,
                                            const std::wstring& path) {
  std::wstring normal;
  engine.utility_->util_table_path_form(normal, path);
  engine.cfg_->cfg_name_key(key, engine.utility_->util_wide_to_utf8(normal));
  return key;
}

// Untranslated, policy "web" on /srv/www with text "ok" gives "[Policy Name]=web
// [root-dir]=/srv/www [info]=ok".
std::string CMonitorPLCImpl::format_policy_text(const std::string& text) {
  return translate("[Policy Name]=") + settings_.plc_name +
         " [root-dir]=" + utility_->util_wide_to_utf8(settings_.dir) + " [info]=" + text;
}

void CMonitorPLCImpl::log_policy_line(const std::string& text, std::uint32_t log_id, std::uint32_t level) {
  utility_->util_log_event(log_id, format_policy_text(text), level);
}

void CMonitorPLCImpl::report_event(const std::string& text, std::uint32_t level) {
  // Anything that is not a B policy, including one whose side is not set, logs under the A id.
  log_policy_line(text, is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, level);
}
