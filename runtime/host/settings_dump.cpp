// The start-up settings dump: the effective extended configuration and the
// monitor policies, framed by two separator lines.
#include <sstream>

#include "main_impl.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/hostfacts.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/tunables.h"

namespace {

// Turns a label and a value into one log line. The two public templates differ only in the log
// level they write at, and both build their text through line().
class Dump {
 public:
  explicit Dump(CSystemInfo& info) : info_(info) {}

  template <class T>
  void notice(const std::string& label, const T& value) {
    info_.log->log_notice(vorn::log_id::DUMP, line(label, value));
  }
  template <class T>
  void info(const std::string& label, const T& value) {
    info_.log->log_info(vorn::log_id::DUMP, line(label, value));
  }
  std::string path(const std::wstring& p) { return info_.utility->util_wide_to_utf8(p); }

 private:
  template <class T>
  std::string line(const std::string& label, const T& value) {
    std::ostringstream os;
    // An empty label skips the translation and leaves the value alone on the line, as the
    // separators and the policy count need.
    if (!label.empty()) os << info_.translate(label);
    if constexpr (std::is_same_v<T, bool>)
      os << (value ? "1" : "0");
    else
      os << value;
    return os.str();
  }
  // Held by reference, so a Dump must not outlive the object it was made from; below, the
  // function's shared_ptr parameter covers that.
  CSystemInfo& info_;
};

}  // namespace

void dump_startup_settings(const std::shared_ptr<CSystemInfo>& info) {
  info->hostfacts->hostfacts_begin();
  Dump d(*info);
  CTunables& t = *info->tunables;
  const std::string separator(56, '+');
  d.notice("", separator);
  d.notice("Ex-Config=", d.path(t.get_tunables_file_path()));
  d.info("Use Kernbridge=", t.get_use_kernbridge());
  d.info("Kernbridge arp queue max value=", t.get_arp_max_queue_size());
  d.info("Kernbridge arp wait queue timeout(ms)=", t.get_arp_wait_queue_time_out());
  d.info("Kernbridge Actions On Kernel Data Thread Count=", t.get_ao_kr_dt_thread_num());
  d.info("Enum Dir Helper Thread Pool Max Threads=",
         t.get_enum_dir_helper_taskcrew()->pool_cfg_max_threads());
  // Read once, so that the value logged and the value deciding whether the refresh frequency is
  // logged cannot differ.
  const bool accurate = t.get_accurate_src_process_info();
  d.notice("Get Accurate Src Process info=", accurate);
  d.notice("Get Accurate Src Thread User Name=", t.get_accurate_src_thread_user_name());
  if (accurate)
    d.notice("Auto Refresh Process Info Cache Freq(ms)=", t.get_auto_refresh_process_info_cache_freq());
  // Every host that is not in the host B role takes this branch; the web container and restore
  // settings are logged for those hosts only, and the parallel mode setting only for host B.
  if (!info->cfg->cfg_is_host_b()) {
    const bool wcm = t.get_web_container_module_active();
    d.notice("Enable WCM=", wcm);
    // The details follow only when the module is active; otherwise the single line with 0 stands
    // for the whole group.
    if (wcm) {
      d.notice("WCM Install Dir=", d.path(t.get_web_container_module_install_dir()));
      d.notice("WCM Deny Info=", t.get_web_container_module_deny_info());
      d.notice("WCM Anti Tamper=", t.get_web_container_module_anti_tamper_active());
      d.notice("WCM Anti SQL Injection=", t.get_web_container_module_anti_sql_injection_active());
    }
    auto restore = t.get_restore_taskcrew();
    d.info("Host A Restore Thread Pool Max Threads=", restore->pool_cfg_max_threads());
    d.info("Host A Restore Queue Max Value=", restore->pool_cfg_max_queue());
    d.info("Host A Restore Wait Queue Timeout(ms)=", restore->pool_cfg_queue_timeout_ms());
    d.info("Host A Restore Use Local Same Hash File=", t.get_restore_use_local_same_hash_file());
    d.notice("Main Evidence Dir=", d.path(t.get_evidence_dir()));
  } else {
    d.notice("Host B Driver Running As Parallel Mode=", t.get_server_b_rm_parallel());
  }
  d.notice("Printvault Hash Algorithm=", info->crypto->crypto_hash_alg_name(t.get_hash_algorithm()));
  d.notice("Printvault Main Dir=", d.path(t.get_hdb_dir()));
  d.notice("Evidence Main Dir=", d.path(t.get_evidence_dir()));
  d.notice("Sync Overwrite Backup Main Dir=", d.path(t.get_sync_overwrite_backup_dir()));
  // With no policy list, neither the policy lines nor the count appear. An empty list still logs
  // its count, starting with 0, so the two cases can be told apart in the log.
  if (auto policies = t.get_monitor_plcs()) {
    for (auto& policy : *policies)
      d.notice("[Monitor Policy]=",
               policy->get_plc_name() + info->translate(" [Monitor Dir]=") + d.path(policy->get_dir()));
    // Only the fixed words go through translate(); the number is put in front afterwards, so one
    // translation entry serves every count.
    d.notice("", std::to_string(policies->size()) + info->translate(" monitor policy read."));
  }
  d.notice("", separator);
}
