// Every key of the main configuration read anywhere: by this plug-in, by the
// plug-ins that ask it for a text (cfg_get_text), and by the programs and the
// web-container engine that read the file themselves. A key read under a new
// name is added here, or the start names it as unknown.
#include "known_keys.h"

namespace vorn::cfg {

namespace {

// Shared by two pools, product.program.default_pool and product.program.anti_virus.pool. A setting
// added here becomes known for both, so one that only a single pool reads belongs in that pool's
// own add call.
constexpr const char* kPool[] = {"name", "max_threads", "thread_timeout_ms", "max_queue", "queue_timeout_ms"};

// Writes out each entry as a full dotted path from the product element. The entries stay in the
// order listed, without sorting or removal of duplicates, so a key named twice appears twice.
std::vector<std::string> build() {
  std::vector<std::string> keys;
  // Joins base and name as they stand and inserts no separator, so a base has to end in a dot:
  // product.program.peers. and a_hosts give product.program.peers.a_hosts. Without that dot the
  // result would be a different key.
  auto add = [&](const std::string& base, std::initializer_list<const char*> names) {
    for (const char* name : names) keys.push_back(base + name);
  };
  // The common base of the groups below, apart from product.log and product.loadgauge, which spell
  // out their own.
  const std::string p = "product.program.";
  // A name may itself contain dots and then lies deeper: illegal_exit.check becomes
  // product.program.illegal_exit.check.
  add(p, {"host_role",
          "host_name",
          "exit_delay_s",
          "forced_mode",
          "cs_enabled",
          "arp_duration",
          "instance_lock",
          "path_case_sensitive",
          "allow_drive_letter_change",
          "session_hook",
          "ab_same_host",
          "admin_group",
          "hash_algorithm",
          "arp_queue_factor",
          "ao_kr_dt_thread_count",
          "data_sub_name",
          "status_report_period_s",
          "fixwright_file",
          "monitored_nic_file",
          "net_perf_suppress_ms",
          "no_update_mode",
          "conn_cc_active",
          "conn_log_active",
          "exclusion.item",
          "illegal_exit.check",
          "illegal_exit.mark",
          "wicket.empty_password_marker",
          "event_monitor.enabled",
          "upload.host",
          "upload.token"});
  // A plain loop, because add takes an initializer list and kPool is an array.
  for (const char* key : kPool) keys.push_back(p + "default_pool." + key);
  add(p + "peers.", {"a_hosts", "b_hosts", "l_hosts", "cloud_hosts", "a_hosts_all_commands"});
  // The cc and log halves are separate sub-elements with the same three names, so cc.host and
  // log.host are distinct keys and both must be listed.
  add(p + "cloud.", {"cc.disabled", "cc.host", "cc.port", "log.disabled", "log.host", "log.port",
                     "keep_config_latest", "statistics_interval_s"});
  add(p + "further_link.", {"host", "port"});
  add(p + "driver.", {"reply_timeout_ms", "web_server_user", "web_read_timeout_ms", "no_client_deny"});
  // In the schedules entries the star takes the place of a whole element name. The four fields
  // after it are the ones parse_rdd_cfg reads from each child element, whatever its tag.
  add(p + "update.", {"server",
                      "at_start",
                      "use_http",
                      "sign_ca",
                      "tls_ca",
                      "host",
                      "port",
                      "program",
                      "program_copy",
                      "direct_dir",
                      "dead_loop_file",
                      "dead_loop_max",
                      "temp_log",
                      "first_dir",
                      "second_dir",
                      "connect_timeout_ms",
                      "receive_timeout_ms",
                      "run_deadline_s",
                      "list_time_file",
                      "max_file_size",
                      "schedules.*.name",
                      "schedules.*.log_prefix",
                      "schedules.*.interval_s",
                      "schedules.*.time_point_s"});
  add(p + "hdb_sign.", {"ca", "cert", "key", "key_pass"});
  add(p + "net.", {"ca_file", "cert_file", "key_file", "key_pass", "server_addr", "server_port",
                   "reconnect_ms", "request_timeout_ms"});
  add(p + "transfer.",
      {"source_no_create", "result_wait_s",   "pool_threads",       "queue_max",         "queue_wait_ms",
       "resume_mode",      "cache_suffix",    "break_point_suffix", "flush_interval_ms", "use_file_hash",
       "hash_check",       "resume_unit",     "compress_mode",      "compress_kind",     "compress_level",
       "clean_period_ms",  "send_grace_1_ms", "send_grace_2_ms",    "receive_expiry_ms", "log_progress",
       "block_size"});
  // The same four names, in the same order, as the parameters of make_self_protect_cfg.
  add(p + "self_protect.", {"dir", "drv_dir", "zrp_scp", "reg_guard"});
  // Here the star ends a name instead of filling a level, so the entry is written for names that
  // begin with result_text_ and differ after it.
  add(p + "anti_virus.", {"enabled", "threshold_percent", "result_text_*"});
  for (const char* key : kPool) keys.push_back(p + "anti_virus.pool." + key);
  add(p + "cs.", {"user_db", "browse_off_file", "max_upload_bytes"});
  add(p + "net_control.", {"wnc_file", "lunc_file"});
  // The mail, sms and wechat groups each list their own ca_file, and wechat has a token_ca_file
  // besides. A key added to one group does not make it known for the others.
  add(p + "newsgull.", {"connect_timeout_ms",
                        "receive_timeout_ms",
                        "other_programs.program",
                        "mail.url",
                        "mail.api_user",
                        "mail.api_key",
                        "mail.from",
                        "mail.from_name",
                        "mail.ca_file",
                        "sms.url",
                        "sms.user",
                        "sms.key",
                        "sms.template_0",
                        "sms.template_1",
                        "sms.template_2",
                        "sms.ca_file",
                        "wechat.app_id",
                        "wechat.app_secret",
                        "wechat.token_address",
                        "wechat.send_address",
                        "wechat.first_color",
                        "wechat.content_color",
                        "wechat.occurtime_color",
                        "wechat.remark_color",
                        "wechat.template_0",
                        "wechat.template_1",
                        "wechat.template_2",
                        "wechat.first_value",
                        "wechat.occurtime_value",
                        "wechat.url",
                        "wechat.remark_value",
                        "wechat.ca_file",
                        "wechat.token_ca_file"});
  add(p + "ipc.",
      {"a_addr", "a_port", "b_addr", "b_port", "web_user", "refusal_line_interval_ms", "restart_limit",
       "restart_window_s", "signed_stop_record", "max_connections", "max_connections_per_user",
       "hello_timeout_ms", "helper_stop_ms", "stop_signer_cert", "web_epoch_file"});
  add(p + "helpers.", {"watchdog", "event_monitor", "os_info", "scanner"});
  add("product.log.",
      {"level", "max_size_mb", "keep", "console", "console_level", "file", "cloud_log.header.enable"});
  // This base, like the one for product.log, is written in full because it does not lie under
  // product.program.
  add("product.loadgauge.",
      {"enabled", "device_events", "category6_events", "category7_events", "session_events", "socket_listen",
       "process_monitor", "cpu_interval", "mem_interval", "disk_interval", "category_text_*"});
  return keys;
}

}  // namespace

const std::vector<std::string>& main_config_keys() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers. C++ runs this initialisation once even when several threads make the first call
  // together.
  static const std::vector<std::string> keys = build();
  return keys;
}

}  // namespace vorn::cfg
