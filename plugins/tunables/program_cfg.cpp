// Program settings of the extended configuration: its files and directories,
// the keys under product.program, and the system directories no policy may use.
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "known_keys.h"
#include "path_helpers.h"
#include "tunables_impl.h"
#include "vorn/config_keys.h"
#include "vorn/config_xml.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/webmoat.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using vorn::tunables::path_join;
using vorn::tunables::path_join_if_not_empty;

namespace {

constexpr const char* kTemplateFile = "tunables.xml";
// A role file shorter than this cannot hold a configuration and is replaced by the template.
constexpr std::uintmax_t kMinRoleFileSize = 38;
using vorn::webmoat::kDefaultDenyPage;

std::uintmax_t file_size_or_zero(const std::wstring& path) {
  std::error_code ec;
  auto size = fs::file_size(vorn::to_fs_path(path), ec);
  return ec ? 0 : size;
}

bool exists(const std::wstring& path) {
  std::error_code ec;
  return fs::exists(vorn::to_fs_path(path), ec);
}

// The path without its last element, for either separator.
std::wstring parent_of(const std::wstring& p) {
  auto pos = p.find_last_of(L"\\/");
  return pos == std::wstring::npos ? std::wstring() : p.substr(0, pos);
}

bool flag(const pt::ptree& tree, const std::string& key, int def) {
  return tree.get<int>(key, def) != 0;
}

// One group of keys of a full load: a failure is swallowed.
template <class F>
void guarded(F read) {
  try {
    read();
  } catch (...) {
  }
}

}  // namespace

void CTunablesImpl::load_program_cfg() {
  get_accurate_src_process_info_ = false;
  get_accurate_src_thread_user_name_ = false;
  auto_refresh_process_info_cache_freq_ = 3000;
  usb_type_mask_ = 0;

  config_dir_ = cfg_->cfg_get_config_dir();
  tunables_file_ = config_dir_;
  path_join(tunables_file_, kTemplateFile);
  use_role_tunables_file();
  ori_file_ = tunables_file_;
  vorn::tunables::append_ori_ext(ori_file_);
  if (!exists(ori_file_) && !reading_only_) utility_->util_copy_path(tunables_file_, ori_file_, true, 0);

  const std::string sub_name = cfg_->cfg_data_dir_suffix();
  evidence_dir_ = config_dir_;
  path_join_if_not_empty(path_join(evidence_dir_, "evidence"), sub_name);
  utility_->util_normalize_path(evidence_dir_);
  wcm_active_ = false;
  wcm_deny_info_ = kDefaultDenyPage;
  wcm_anti_tamper_active_ = false;
  wcm_anti_sql_injection_active_ = false;
  restore_use_local_same_hash_file_ = false;
  use_kern_bridge_ = true;

  hdb_dir_ = config_dir_;
  path_join_if_not_empty(path_join(hdb_dir_, "print_vault"), sub_name);
  utility_->util_normalize_path(hdb_dir_);
  sync_overwrite_backup_dir_ = config_dir_;
  path_join_if_not_empty(path_join(sync_overwrite_backup_dir_, "sync_overwrite_backup"), sub_name);
  utility_->util_normalize_path(sync_overwrite_backup_dir_);
  nl_num_file_ = config_dir_;
  path_join(nl_num_file_, "nl_num");
  recheck_interval_ = 5000;

  build_refused_dirs();
  monitor_plcs_ = std::make_shared<CMonitorPLCList>();

  const pt::ptree tree = read_tunables_tree();

  auto queue = static_cast<std::uint32_t>(tree.get<int>("product.program.arp_max_queue_size", 100000));
  if (queue == 0 || queue == 100000)
    queue = static_cast<std::uint32_t>(cfg_->cfg_get_arp_queue_factor() * 100000.0);
  arp_max_queue_size_ = queue;
  arp_wait_queue_time_out_ =
      static_cast<std::uint32_t>(tree.get<int>("product.program.arp_wait_queue_time_out", 1200000));
  ao_kr_dt_thread_num_ = static_cast<std::uint32_t>(
      tree.get<int>("product.program.ao_kr_dt_thread_num", cfg_->cfg_is_host_b() ? 1 : 0));
  if (ao_kr_dt_thread_num_ == 0) ao_kr_dt_thread_num_ = cfg_->cfg_get_ao_kr_dt_thread_count();
  ring3_mon_check_obj_ = cfg_->cfg_make_pool_cfg(tree.get_child("product.program.ring3_mon_check_obj"));
  enum_dir_helper_taskcrew_ =
      cfg_->cfg_make_pool_cfg(tree.get_child("product.program.enum_dir_helper_taskcrew"));
  restore_taskcrew_ = cfg_->cfg_make_pool_cfg(tree.get_child("product.program.restore_taskcrew"));
  use_kern_bridge_ = flag(tree, "product.program.use_kern_bridge", 1);
  server_b_rm_parallel_ = flag(tree, "product.program.server_b_rm_parallel", 1);
  if (!server_b_rm_parallel_) {
    log_->log_error(vorn::log_id::TUNABLES, "server_b_rm_parallel recover to 1 under Windows Family!");
    server_b_rm_parallel_ = true;
  }
  restore_use_local_same_hash_file_ = flag(tree, "product.program.restore_use_local_same_hash_file", 1);
  std::string vault = tree.get<std::string>("product.program.print_vault_dir", "");
  if (!vault.empty()) {
    std::wstring dir = utility_->util_utf8_to_wide(vault);
    if (exists(dir) && utility_->util_is_directory(dir)) hdb_dir_ = dir;
  }
  utility_->util_normalize_path(hdb_dir_);
  try {
    recheck_interval_ = tree.get<std::uint32_t>(
        "product.program.interval_milliseconds_for_recheck_obj_which_is_not_exist", 5000);
  } catch (...) {
    recheck_interval_ = 5000;
  }
  if (recheck_interval_ != 0 && !reading_only_) start_missing_watcher();
}

void CTunablesImpl::use_role_tunables_file() {
  const char role = cfg_->cfg_is_host_a() || !cfg_->cfg_is_host_b() ? 'a' : 'b';
  std::wstring role_file = config_dir_;
  path_join(role_file, std::string(1, role) + "_" + kTemplateFile);
  if (!exists(role_file) || file_size_or_zero(role_file) < kMinRoleFileSize) {
    // A start would make it from the template: a reading alone reads that.
    if (reading_only_) return;
    copy_template_tunables_file(role_file);
  }
  tunables_file_ = role_file;
}

void CTunablesImpl::copy_template_tunables_file(const std::wstring& role_file) {
  utility_->util_prepare_role_file(role_file, 0);
  if (exists(role_file) && file_size_or_zero(role_file) >= kMinRoleFileSize) return;
  utility_->util_copy_path(tunables_file_, role_file, true, 0);
}

pt::ptree CTunablesImpl::read_tunables_tree() {
  CBufPtr content;
  if (!cfg_->cfg_load_xml_file(tunables_file_, crypto_->crypto_get_trusted_cert(), content) || !content ||
      content->cbuf_size() == 0)
    throw std::runtime_error(translate("[cei,lc] get tunables file content failed!"));
  file_content_ = content;
  return vorn::read_config_xml(
      std::string_view(reinterpret_cast<const char*>(content->cbuf_data()), content->cbuf_size()),
      utility_->util_wide_to_utf8(tunables_file_));
}

void CTunablesImpl::load_tunables_file(bool keep_unchanged) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  {
    std::lock_guard<std::mutex> states_lock(states_mutex_);
    unknown_key_lines_.clear();
  }
  const pt::ptree tree = read_tunables_tree();
  keep_unchanged_engines_ = keep_unchanged;

  std::wstring dir;
  read_dir_setting(dir, tree, "product.program.evidence");
  if (!dir.empty()) evidence_dir_ = dir;
  read_dir_setting(dir, tree, "product.program.sync_overwrite_backup");
  if (!dir.empty()) sync_overwrite_backup_dir_ = dir;

  // Each group keeps what it had not yet assigned when it fails.
  const std::string wcm = "product.program.web_container_module.";
  guarded([&] { wcm_active_ = flag(tree, wcm + "active", 0); });
  guarded([&] {
    wcm_install_dir_.clear();
    wcm_install_dir_ = utility_->util_utf8_to_wide(tree.get<std::string>(wcm + "install_dir", ""));
    path_join(wcm_install_dir_, "wcm_install");
  });
  guarded([&] {
    std::string page = tree.get<std::string>(wcm + "deny_info", kDefaultDenyPage);
    if (page != kDefaultDenyPage) crypto_->crypto_convert_text(page, std::string(page));
    wcm_deny_info_ = page;
  });
  guarded([&] { wcm_anti_tamper_active_ = flag(tree, wcm + "anti_tamper.active", 0); });
  guarded([&] { wcm_anti_sql_injection_active_ = flag(tree, wcm + "anti_sql_injection.active", 0); });
  guarded([&] { net_mon_plcs_ = load_net_mon_plcs(tree.get_child("product.program.net_mon")); });
  guarded([&] {
    static const char* const kUsbTypes[] = {"unknown", "no_root_dir", "removable", "fixed",
                                            "remote",  "cd_rom",      "ramdisk"};
    static const int kUsbDefaults[] = {0, 0, 1, 0, 1, 1, 0};
    for (std::size_t i = 0; i < std::size(kUsbTypes); ++i)
      if (flag(tree, std::string("product.program.usb_type.") + kUsbTypes[i], kUsbDefaults[i]))
        usb_type_mask_ |= 1u << i;
  });
  guarded([&] {
    get_accurate_src_process_info_ = flag(tree, "product.program.get_accurate_src_process_info", 0);
  });
  guarded([&] {
    get_accurate_src_thread_user_name_ = flag(tree, "product.program.get_accurate_src_thread_user_name", 0);
  });
  guarded([&] {
    auto freq = static_cast<std::uint32_t>(
        tree.get<int>("product.program.auto_refresh_process_info_cache_freq", 3000));
    auto_refresh_process_info_cache_freq_ = freq ? freq : 3000;
  });
  guarded([&] { tprx_table_ = load_tprx_plcs(tree.get_child("product.program.tprx")); });
  start_needs_every_policy_ = false;
  guarded([&] { start_needs_every_policy_ = flag(tree, "product.program.start_needs_every_policy", 0); });

  std::vector<std::string> file_notes;
  name_unknown_keys("Tunables file " + utility_->util_wide_to_utf8(tunables_file_),
                    vorn::unknown_config_keys(tree, vorn::tunables::tunables_config_keys()), "of this file",
                    file_notes);
  try {
    monitor_plcs_ = load_monitor_items(tree);
  } catch (...) {
    keep_unchanged_engines_ = false;
    throw;
  }
  keep_unchanged_engines_ = false;
  std::lock_guard<std::mutex> states_lock(states_mutex_);
  load_notes_.insert(load_notes_.begin(), file_notes.begin(), file_notes.end());
}

void CTunablesImpl::read_dir_setting(std::wstring& result, const pt::ptree& tree, const std::string& key) {
  result.clear();
  try {
    if (tree.get<int>(key + ".active", 0) == 0) return;
    const std::string text = tree.get<std::string>(key + ".dir", "");
    if (text.empty()) return;
    std::wstring path = utility_->util_utf8_to_wide(text);
    if (!vorn::to_fs_path(path).is_absolute()) {
      std::wstring under = config_dir_;
      path = path_join(under, path);
    }
    utility_->util_normalize_path(path);
    cfg_->cfg_note_data_dir(path);
    result = path;
  } catch (const std::exception& e) {
    log_->log_critical(vorn::log_id::TUNABLES, std::string("[asd,STDE] info=") + e.what());
  } catch (...) {
    log_->log_critical(vorn::log_id::TUNABLES, "[asd,OTHE]");
  }
}

void CTunablesImpl::build_refused_dirs() {
  refused_same_dirs_.clear();
  refused_parent_dirs_.clear();
  if (utility_->util_is_windows()) {
    const std::wstring p = winchore_->winchore_refused_grandparent();
    refused_same_dirs_.push_back(parent_of(parent_of(p)));
    refused_same_dirs_.push_back(parent_of(p));
    for (const char* name : {"System32", "SysWOW64", "System32\\drivers"})
      refused_same_dirs_.push_back(winchore_->winchore_system_path(name));
    return;
  }
  refused_same_dirs_.push_back(L"/");
  for (const wchar_t* dir : {L"/boot", L"/proc", L"/selinux", L"/sys", L"/var/crash", L"/var/log"})
    refused_parent_dirs_.push_back(dir);
}

std::uint32_t CTunablesImpl::get_nl_num() {
  try {
    if (!exists(nl_num_file_)) return 0;
    std::vector<std::string> lines;
    utility_->util_read_lines(nl_num_file_, lines);
    for (auto& line : lines)
      if (!line.empty()) return utility_->util_text_to_u32(line, 0);
    return 0;
  } catch (...) {
    std::string text = vorn::failure_text(*utility_, "cei,lugudnn");
    if (!text.empty()) utility_->util_log_event(vorn::log_id::TUNABLES, text, 2);
    return 0;
  }
}
