#pragma once
// The extended configuration: the role's tunables file, the program settings
// read from it, the monitor policies built from it and the codecs it hands out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/api.h"
#include "vorn/arp.h"
#include "vorn/pool_cfg.h"
#include "vorn/utility.h"

class CWRRF;
class CNetMonPlc;
class CFileObjInfo;
class CMonitorPLC;

using CMonitorPLCList = std::vector<std::shared_ptr<CMonitorPLC>>;
using CNetMonPlcList = std::vector<std::shared_ptr<CNetMonPlc>>;

// The object lives as long as the registry; the shared pointer that made it
// destroys it, hence no virtual destructor.
class VORN_API CTunables {
 public:
  virtual std::string get_obj_not_correct_reason_text(std::uint32_t reason, const CARPPtr& record) = 0;
  virtual const std::wstring& get_tunables_file_path() = 0;
  virtual std::shared_ptr<CWRRF> create_wrrf() = 0;
  virtual std::uint32_t get_arp_max_queue_size() = 0;
  virtual std::uint32_t get_arp_wait_queue_time_out() = 0;
  virtual std::uint32_t get_ao_kr_dt_thread_num() = 0;
  virtual CPoolCfgPtr get_ring3_mon_check_obj_pool() = 0;
  virtual CPoolCfgPtr get_enum_dir_helper_taskcrew() = 0;
  virtual CPoolCfgPtr get_restore_taskcrew() = 0;
  virtual bool get_use_kernbridge() = 0;
  virtual bool get_server_b_rm_parallel() = 0;
  virtual bool get_restore_use_local_same_hash_file() = 0;
  // The local hash-algorithm id (crypto numbering).
  virtual std::uint32_t get_hash_algorithm() = 0;
  virtual const std::wstring& get_hdb_dir() = 0;
  virtual const std::wstring& get_evidence_dir() = 0;
  virtual const std::wstring& get_sync_overwrite_backup_dir() = 0;
  // The current list; a reload replaces it as a whole.
  virtual std::shared_ptr<CMonitorPLCList> get_monitor_plcs() = 0;
  virtual void load_program_cfg() = 0;
  virtual void reload_tunables() = 0;
  virtual bool get_web_container_module_active() = 0;
  virtual std::wstring get_web_container_module_install_dir() = 0;
  virtual const std::string& get_web_container_module_deny_info() = 0;
  virtual bool get_web_container_module_anti_tamper_active() = 0;
  virtual bool get_web_container_module_anti_sql_injection_active() = 0;
  virtual std::shared_ptr<CNetMonPlcList> get_net_mon_plcs() = 0;
  // A new, empty file-object record rooted at root_dir.
  virtual std::shared_ptr<CFileObjInfo> create_file_obj_info(const std::wstring& root_dir) = 0;
  virtual std::uint32_t get_nl_num() = 0;
  virtual const std::wstring& get_tunables_ori_file_path() = 0;
  virtual bool is_usb_type_monitored(std::uint32_t drive_type, std::string& name) = 0;
  virtual bool get_accurate_src_process_info() = 0;
  virtual bool get_accurate_src_thread_user_name() = 0;
  virtual std::uint32_t get_auto_refresh_process_info_cache_freq() = 0;
  // The port-redirect table; empty until a load has built one.
  virtual const CBufPtr& get_tprx_plcs() = 0;
  // The configured policies the last load could not take, as (policy, why).
  virtual std::vector<std::pair<std::string, std::string>> get_policy_load_failures() = 0;
  // What the last load left out or did not understand, one line each (an item
  // dropped and why, keys no policy knows): what a start prints on stderr.
  virtual std::vector<std::string> get_policy_load_notes() = 0;
  // product.program.start_needs_every_policy: a configured policy that cannot
  // be loaded keeps the product from starting (else it starts with the others).
  virtual bool get_start_needs_every_policy() = 0;
  // What a policy does now, for the administrator's status: protecting or
  // not, and why not. Kept in <log dir>/policies.status.
  virtual void note_policy_state(const std::string& policy, bool protecting, const std::string& why) = 0;
  // Told "N of M policies protecting" (and which are not) whenever that
  // changes, and at once when set; an empty function ends it.
  virtual void set_policy_summary_observer(std::function<void(const std::string&)> observer) = 0;
  // What a reading of the configuration alone (vornservice check) counts as a fault in the last full load: each line naming settings nothing reads
  // (of the file or of a policy), and each policy that cannot be loaded for another reason than its
  // directory still to appear (for that one too when start_needs_every_policy is 1).
  virtual std::vector<std::string> get_load_faults() { return {}; }

 protected:
  ~CTunables() = default;
};

// --- port-redirect table (tprx_table_format.md beside its loader): a u32
// record count, 4 reserved bytes, then at most 512 records of 22 bytes, all
// integers in the host's byte order.
constexpr std::size_t TPRX_HEADER_SIZE = 8;
constexpr std::size_t TPRX_RECORD_SIZE = 22;
constexpr std::uint32_t TPRX_MAX_RECORDS = 512;
constexpr std::size_t TPRX_TABLE_SIZE = TPRX_HEADER_SIZE + TPRX_RECORD_SIZE * TPRX_MAX_RECORDS;
