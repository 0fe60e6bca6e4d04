// Every key of the tunables file that this plug-in (program_cfg.cpp,
// net_mon_items.cpp, tprx_table.cpp), the web-container engine and the
// installer tools read. Rule lists and groups are data: their entries are
// not keys. A key read under a new name is added here, or the start names it.
#include "known_keys.h"

namespace vorn::tunables {

namespace {

std::vector<std::string> build() {
  std::vector<std::string> keys{"product.monitor.**"};
  auto add = [&](const std::string& base, std::initializer_list<const char*> names) {
    for (const char* name : names) keys.push_back(base + name);
  };
  const std::string p = "product.program.";
  add(p, {"start_needs_every_policy", "arp_max_queue_size", "arp_wait_queue_time_out", "ao_kr_dt_thread_num",
          "use_kern_bridge", "server_b_rm_parallel", "restore_use_local_same_hash_file", "print_vault_dir",
          "interval_milliseconds_for_recheck_obj_which_is_not_exist", "get_accurate_src_process_info",
          "get_accurate_src_thread_user_name", "auto_refresh_process_info_cache_freq", "evidence.active",
          "evidence.dir", "sync_overwrite_backup.active", "sync_overwrite_backup.dir"});
  for (const char* pool : {"ring3_mon_check_obj.", "enum_dir_helper_taskcrew.", "restore_taskcrew."})
    add(p + pool, {"name", "max_threads", "thread_timeout_ms", "max_queue", "queue_timeout_ms"});
  add(p + "usb_type.", {"unknown", "no_root_dir", "removable", "fixed", "remote", "cd_rom", "ramdisk"});
  add(p + "web_container_module.",
      {"active", "install_dir", "deny_info", "anti_tamper.active", "anti_sql_injection.active",
       "anti_sql_injection.non_para_url.**", "anti_sql_injection.para_url.**"});
  add(p + "net_mon.*.", {"name", "active", "plc_type", "time_group.**", "session_id_group.**", "pid_group.**",
                         "port_group.**", "address_group.**", "process_user_name_group.**",
                         "thread_user_name_group.**", "process_path_group.**"});
  add(p + "tprx.*.", {"name", "active", "is_ipv6", "local_port", "local_new_port", "remote_addr"});
  return keys;
}

}  // namespace

const std::vector<std::string>& tunables_config_keys() {
  static const std::vector<std::string> keys = build();
  return keys;
}

}  // namespace vorn::tunables
