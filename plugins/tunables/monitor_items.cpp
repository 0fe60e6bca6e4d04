// The product.monitor items: one engine per item, checked against the file
// system and against the items accepted before it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "smart_sync_cfg_impl.h"
#include "tunables_impl.h"
#include "vorn/config_keys.h"
#include "vorn/log_ids.h"
#include "vorn/log_rotation.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Names reserved for self-protection. The brace matters: load_monitor_items() tells these policies
// from the operator's by a '{' in the name, and keeps them out of the policy states.
constexpr const char* kSptDir = "{SPT-DIR}";
constexpr const char* kSptDrvDir = "{SPT-DRV-DIR}";
constexpr const char* kSptZrpScp = "{SPT-ZRP-SCP}";

using NumberMember = std::uint32_t CEngineSettings::*;
using FlagMember = bool CEngineSettings::*;

// Keys whose empty text keeps the engine's value.
const std::pair<const char*, NumberMember> kNumbers[] = {
    {"ignore_calculate_file_hash_log_priority", &CEngineSettings::ignore_calculate_file_hash_log_priority},
    {"actions_on_illegal_obj", &CEngineSettings::actions_on_illegal_obj},
    {"optimize_check_seconds", &CEngineSettings::optimize_check_seconds},
    {"disable_optimize_check_seconds_if_found_tamper",
     &CEngineSettings::disable_optimize_check_seconds_if_found_tamper},
    {"delay_for_continuous_write", &CEngineSettings::delay_for_continuous_write},
    {"delay_for_check_obj_correct_when_denyed", &CEngineSettings::delay_for_check_obj_correct_when_denyed},
    {"ext_monitor_flags", &CEngineSettings::ext_monitor_flags},
    {"max_failed_retry", &CEngineSettings::max_failed_retry},
    {"failed_retry_interval", &CEngineSettings::failed_retry_interval},
    {"wait_file_restore_time_out", &CEngineSettings::wait_file_restore_time_out},
    {"sync_max_queue_size", &CEngineSettings::sync_max_queue_size},
    {"sync_wait_queue_time_out", &CEngineSettings::sync_wait_queue_time_out},
    {"sync_delay_time", &CEngineSettings::sync_delay_time},
};

// Read as numbers, so "0" clears the flag and any other number sets it. Empty text keeps the
// engine's value here too.
const std::pair<const char*, FlagMember> kFlags[] = {
    {"rw_allow_read", &CEngineSettings::rw_allow_read_},
    {"rw_allow_write", &CEngineSettings::rw_allow_write_},
    {"rescan_when_start", &CEngineSettings::rescan_when_start},
    {"keep_symbol_link", &CEngineSettings::keep_symbol_link},
    {"keep_junction_reparse_point", &CEngineSettings::keep_junction_reparse_point},
    {"keep_linux_unix_file_obj_owner_and_group", &CEngineSettings::keep_linux_unix_file_obj_owner_and_group},
    {"deny_all_if_hdb_not_loaded", &CEngineSettings::deny_all_if_hdb_not_loaded},
    {"check_counter_before_req_new_hdb", &CEngineSettings::check_counter_before_req_new_hdb},
    {"sync_queue_optimize", &CEngineSettings::sync_queue_optimize},
    {"sync_allow_multi_thread", &CEngineSettings::sync_allow_multi_thread},
    {"sync_update_all_to_tree", &CEngineSettings::sync_update_all_to_tree},
};

// Gives a null member pointer for a key that is not in the table, which lets read_monitor_item()
// try one table after the other in its if chain. A pointer to the first member of a struct is not
// null, so the test holds for that one too.
template <class Table>
auto find_member(const Table& table, const std::string& key) -> decltype(table[0].second) {
  for (auto& [name, member] : table)
    if (key == name) return member;
  return nullptr;
}

// The name becomes part of file names (the HDB and its markers).
void check_policy_name(const std::string& name) {
  // The length 3 is needed: without it the string would end at the NUL and that character would
  // not be searched for. "a.b" passes, "a..b" does not.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      name.find("..") != std::string::npos)
    throw std::runtime_error("Policy name MUST NOT hold a path separator, NUL or \"..\"! [plc_name]=" + name);
}

// As a path is written to a stream: in double quotes, '&' escaping '"' and '&'.
std::string quoted(const std::string& text) {
  // For example a"b&c becomes "a&"b&&c", with the outer quotes part of the text.
  std::ostringstream os;
  os << std::quoted(text, '"', '&');
  return os.str();
}

}  // namespace

// Builds the whole new policy list in locals and swaps it in at the end. Each item is read by
// read_monitor_item() and judged by check_monitor_item() against those accepted before it, so of
// two items that clash the earlier one in the file wins. A bad item is recorded as refused and the
// loop goes on; only a failure outside the items, such as a missing product.monitor node, ends the
// load with an exception.
std::shared_ptr<CMonitorPLCList> CTunablesImpl::load_monitor_items(const pt::ptree& tree) {
  auto result = std::make_shared<CMonitorPLCList>();
  CMonitorPLCList self_protection;
  std::vector<std::pair<std::shared_ptr<CMonitorPLC>, pt::ptree>> items;
  std::vector<PolicyState> refused;
  std::vector<std::string> notes;
  std::string load_error;
  // The item of a running engine the watcher's load may keep.
  auto unchanged = [&](const std::string& name, const pt::ptree& item) -> std::shared_ptr<CMonitorPLC> {
    // Without the flag each load gets new engines. With it an engine is kept only if its name and
    // its whole configuration subtree are equal to last time; a single changed value gives a new
    // engine.
    if (!keep_unchanged_engines_) return nullptr;
    for (auto& [engine, was] : engine_items_)
      if (engine && engine->get_plc_name() == name && was == item) return engine;
    return nullptr;
  };
  try {
    const pt::ptree& monitor = tree.get_child("product.monitor");
    std::size_t position = 0;
    for (auto& [key, item] : monitor) {
      if (key.empty() || key[0] == '<') continue;  // comments and attributes
      // Counted after comments are passed over, so the number is the one an operator gets by
      // counting the elements.
      ++position;
      auto engine = std::make_shared<CMonitorPLCImpl>(registry_, cfg_->cfg_local_hash_alg());
      std::string why, dropped;
      std::vector<std::string> unknown;
      bool failed = false;
      try {
        const bool read = read_monitor_item(*engine, item, dropped, unknown);
        // Comes before the test of the result, so that an item left out still has its unknown keys
        // named, as far as it was read.
        name_unknown_keys("Policy " + engine->settings().plc_name, unknown, "of a policy", notes);
        if (!read) {
          // Switched off (active 0) or of no role this product knows: left
          // out, and said, since a mistyped flag reads the same.
          if (!dropped.empty()) {
            notes.push_back("Policy " + engine->settings().plc_name + " (item " + std::to_string(position) +
                            " of <monitor>) is left out: " + dropped);
            log_->log_notice(vorn::log_id::TUNABLES, notes.back());
          }
          continue;
        }
        if (!check_monitor_item(*engine, *result, dropped)) {
          // A false with no text is a policy that does not apply here, and is passed over. With a
          // text it is a refusal that the operator gets to see.
          if (!dropped.empty()) {
            why = dropped;
            failed = true;
          }
        } else {
          // The engine just built has served for the checks; if an equal one is running, that one
          // goes into the list and the new one is dropped.
          std::shared_ptr<CMonitorPLC> kept = unchanged(engine->settings().plc_name, item);
          std::shared_ptr<CMonitorPLC> accepted = kept ? kept : std::shared_ptr<CMonitorPLC>(engine);
          (engine->settings().plc_name.find('{') != std::string::npos ? self_protection : *result)
              .push_back(accepted);
          // Kept with its subtree so that the next load can compare against it.
          items.emplace_back(accepted, item);
        }
      } catch (const std::exception& e) {
        why = e.what();
        failed = true;
        log_->log_critical(vorn::log_id::TUNABLES, std::string("[am,STDE]info=") + e.what() +
                                                       translate(" [policy]=") + engine->settings().plc_name);
      } catch (...) {
        why = "unknown failure";
        failed = true;
        log_->log_critical(vorn::log_id::TUNABLES, "[am,OTHE]" + translate(" [policy]=") + engine->settings().plc_name);
      }
      // Reached by accepted and passed-over items as well; the rest of the loop body is for
      // refusals only.
      if (!failed) continue;
      // An item that failed before its name was read, or that repeats the name
      // of a policy taken, is named by its place in the file.
      const std::string& name = engine->settings().plc_name;
      const std::string place = "item " + std::to_string(position) + " of <monitor>";
      bool taken = false;
      // Compared without case, as check_monitor_item() does, so "Web" after an accepted "web" is
      // shown as "Web (item 2 of <monitor>)" and the two can be told apart.
      for (auto& policy : *result) taken = taken || utility_->util_iequals(policy->get_plc_name(), name);
      const std::string shown = name.empty() || name == "Default-Name-For-A" || name == "Default-Name-For-B"
                                    ? place
                                : taken ? name + " (" + place + ")"
                                        : name;
      {
        // check_monitor_item() has put the policy on this list if its directory is missing and the
        // recheck is on. Only then does the text promise a later load.
        std::lock_guard<std::mutex> lock(missing_mutex_);
        for (auto& [missing, dir] : missing_objects_)
          if (missing == name) {
            why += " (the policy is loaded once the directory appears)";
            break;
          }
      }
      refused.push_back({shown, false, false, why});
      notes.push_back("Policy " + shown + " cannot be loaded: " + why);
    }
  } catch (const std::exception& e) {
    load_error = std::string("[am,STDE-b]info=") + e.what();
  } catch (...) {
    load_error = "[am,OTHE-b]";
  }
  // Thrown before any of the lists below is replaced, so the engine items, policy states and notes
  // of the previous load remain.
  if (!load_error.empty()) throw std::runtime_error(load_error);
  // Self-protection policies go last, whatever their place in the file. They were not in the list
  // while the operator's items were checked, so no item was compared with them.
  result->insert(result->end(), self_protection.begin(), self_protection.end());
  engine_items_ = std::move(items);
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    std::vector<PolicyState> states = std::move(refused);
    for (auto& engine : *result) {
      // Self-protection policies get no state, and so do not appear in the summary or the status
      // file.
      if (engine->get_plc_name().find('{') != std::string::npos) continue;
      PolicyState state{engine->get_plc_name(), true, false, "starting"};
      // A reload keeps what a policy that stays reported last.
      for (auto& old : policy_states_)
        if (old.loaded && old.name == state.name) state = old;
      states.push_back(std::move(state));
    }
    policy_states_ = std::move(states);
    load_notes_ = std::move(notes);
  }
  // Called after the block above has released states_mutex_, which it locks again itself.
  write_policy_states();
  return result;
}

void CTunablesImpl::name_unknown_keys(const std::string& subject, const std::vector<std::string>& unknown,
                                      const std::string& of_what, std::vector<std::string>& notes) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    // The full line is recorded on each call, for get_load_faults(), even if these keys were named
    // before. The log and the notes get only keys that are new for this subject, so a reload does
    // not repeat the same warning.
    if (!unknown.empty()) unknown_key_lines_.push_back(vorn::unknown_keys_line(subject, unknown, of_what));
    for (auto& key : unknown) {
      const std::pair<std::string, std::string> entry(subject, key);
      if (std::find(unknown_keys_named_.begin(), unknown_keys_named_.end(), entry) !=
          unknown_keys_named_.end())
        continue;
      unknown_keys_named_.push_back(entry);
      names.push_back(key);
    }
  }
  // From here on the mutex is free, so logging does not hold up those who read the states.
  if (names.empty()) return;
  const std::string line = vorn::unknown_keys_line(subject, names, of_what);
  log_->log_warning(vorn::log_id::TUNABLES, line);
  notes.push_back(line);
}

std::vector<std::pair<std::string, std::string>> CTunablesImpl::get_policy_load_failures() {
  std::lock_guard<std::mutex> lock(states_mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& state : policy_states_)
    if (!state.loaded) out.emplace_back(state.name, state.why);
  return out;
}

std::vector<std::string> CTunablesImpl::get_policy_load_notes() {
  std::lock_guard<std::mutex> lock(states_mutex_);
  return load_notes_;
}

// Collects what should count against the start: unknown keys, and policies that were refused. A
// policy that merely waits for its directory is left out, unless start_needs_every_policy_ asks
// for all of them.
std::vector<std::string> CTunablesImpl::get_load_faults() {
  std::vector<std::string> waiting;
  // The snapshot is taken before states_mutex_ is locked, so the lock on the missing list is not
  // nested inside it.
  for (auto& [name, dir] : missing_objects_snapshot()) waiting.push_back(name);
  std::lock_guard<std::mutex> lock(states_mutex_);
  std::vector<std::string> faults = unknown_key_lines_;
  for (auto& state : policy_states_) {
    if (state.loaded) continue;
    const bool appears_later = std::find(waiting.begin(), waiting.end(), state.name) != waiting.end();
    if (!appears_later || start_needs_every_policy_)
      faults.push_back("Policy " + state.name + " cannot be loaded: " + state.why);
  }
  return faults;
}

void CTunablesImpl::set_policy_summary_observer(std::function<void(const std::string&)> observer) {
  // Held during the call below as well. write_policy_states() takes the same mutex, so a newer
  // summary cannot reach the observer ahead of this first one. The observer must not bring about a
  // status write on the same thread, as it would wait for itself.
  std::lock_guard<std::mutex> file_lock(states_file_mutex_);
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    summary_observer_ = std::move(observer);
    summary_told_.clear();
    // An empty observer switches the reports off; the summary told is already cleared, so the next
    // observer starts afresh.
    if (!summary_observer_) return;
    summary = policy_summary_locked();
    summary_told_ = summary;
  }
  // states_mutex_ is released by now, so the observer may call the getters that lock it.
  summary_observer_(summary);
}

// The caller holds states_mutex_. Refused policies count in the total and among those not
// protecting: with one protecting and "docs" refused the text begins "1 of 2 policies protecting;
// not protecting: docs".
std::string CTunablesImpl::policy_summary_locked() const {
  std::size_t protecting = 0;
  std::string not_protecting;
  for (auto& state : policy_states_) {
    if (state.loaded && state.protecting)
      ++protecting;
    else
      not_protecting += (not_protecting.empty() ? "" : ", ") + state.name;
  }
  std::string text = std::to_string(protecting) + " of " + std::to_string(policy_states_.size()) + " polic" +
                     (policy_states_.size() == 1 ? "y" : "ies") + " protecting";
  if (!not_protecting.empty())
    text += "; not protecting: " + not_protecting + " (vornservice status says why)";
  return text;
}

void CTunablesImpl::note_policy_state(const std::string& policy, bool protecting, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    bool changed = false, found = false;
    for (auto& state : policy_states_) {
      // Refused entries are skipped, so a report does not overwrite the reason for which a policy
      // was not loaded.
      if (!state.loaded || state.name != policy) continue;
      found = true;
      changed = state.protecting != protecting || state.why != why;
      state.protecting = protecting;
      state.why = why;
    }
    // An unknown name is ignored, and an unchanged report costs no file write, so engines may
    // report as often as they like.
    if (!found || !changed) return;
  }
  write_policy_states();
}

// One line per policy: its name, "protecting", "not protecting" or "not
// loaded", and why, separated by tabs; the first line names the process, so
// that a reader can tell a file the product left behind when it ended.
void CTunablesImpl::write_policy_states() {
  // An instance that only reads the configuration must not replace the status of the running
  // process.
  if (reading_only_) return;
  // Taken before states_mutex_, as in set_policy_summary_observer(); keep this order. It makes
  // writers take turns, so an older text cannot end up over a newer one.
  std::lock_guard<std::mutex> file_lock(states_file_mutex_);
  std::string text = "pid\t" + std::to_string(::getpid()) + "\n";
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    auto field = [](std::string value) {
      // Tabs and line ends separate fields and lines in the file, so one inside a name or reason
      // would shift what a reader sees. Each becomes a space.
      for (auto& c : value)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      return value;
    };
    for (auto& state : policy_states_)
      text += field(state.name) + "\t" +
              (!state.loaded ? "not loaded" : state.protecting ? "protecting" : "not protecting") + "\t" +
              field(state.why) + "\n";
  }
  std::function<void(const std::string&)> observer;
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    summary = policy_summary_locked();
    // The summary holds no reasons, so a policy that only changes its reason updates the file but
    // does not call the observer.
    if (summary_observer_ && summary != summary_told_) {
      observer = summary_observer_;
      summary_told_ = summary;
    }
  }
  if (observer) observer(summary);
  try {
    const fs::path dir = vorn::to_fs_path(cfg_->cfg_get_log_dir());
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return;
    // The text is written to a second name in the same directory and then renamed over the old
    // file, so a reader finds either the old status or the new one, not half of one.
    const fs::path file = dir / "policies.status", temp = dir / "policies.status.new";
    fs::remove(temp, ec);
    if (!vorn::prepare_log_file(temp)) return;
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      // A failed write returns before the rename and leaves the last complete status in place.
      if (!out.flush()) return;
    }
    fs::rename(temp, file, ec);
  } catch (...) {
    // The status is a view: a failure to write it costs the product nothing.
  }
}

// Fills the engine's settings from one item. It returns false, with the reason in why, for an item
// to be left out, and throws for a value that is wrong. Keys are taken in file order, and some
// parsers are given the directory and name read so far, so dir and plc_name have to stand before
// wicket and the exception lists in the item.
bool CTunablesImpl::read_monitor_item(CMonitorPLCImpl& e, const pt::ptree& item, std::string& why,
                                      std::vector<std::string>& unknown) {
  bool name_read = false;
  // A refused value names its setting, the value and what is allowed.
  std::string key_now;
  auto refuse = [&](const std::string& text, const std::string& value, const std::string& allowed) {
    return std::runtime_error(text + ": " + key_now + " is \"" + value + "\" (allowed: " + allowed + ")");
  };
  auto number = [&](const std::string& text) -> std::uint32_t {
    try {
      return utility_->util_stoul(text, 10);
    } catch (const std::exception& error) {
      throw refuse(error.what(), text, "a whole number from 0 to 4294967295");
    }
  };
  for (auto& [key, node] : item) {
    const std::string& text = node.data();
    key_now = key;
    // The tables come first; the keys handled below need a range check, another type or a parser
    // of their own.
    if (auto member = find_member(kNumbers, key)) {
      if (!text.empty()) e.settings().*member = number(text);
    } else if (auto flag = find_member(kFlags, key)) {
      if (!text.empty()) e.settings().*flag = number(text) != 0;
    } else if (key == "ab_flag") {
      if (text.empty()) throw refuse("bad val-1", text, "1 for an A policy, 2 for a B policy");
      std::uint32_t ab = number(text);
      // Another number leaves the item out instead of failing it, whereas empty text is an error.
      if (ab != 1 && ab != 2) {
        why = "ab_flag is \"" + text + "\", neither 1 (an A policy) nor 2 (a B policy)";
        return false;
      }
      e.settings().ab_flag = ab;
      // A placeholder for messages about an item that has no name yet. name_read keeps it from
      // replacing a real name when plc_name stands before ab_flag. load_monitor_items() knows both
      // placeholders and shows the item's place instead.
      if (!name_read) e.settings().plc_name = ab == 1 ? "Default-Name-For-A" : "Default-Name-For-B";
    } else if (key == "plc_name") {
      if (text.empty()) throw refuse("Lost policy name!", text, "a name without /, \\, NUL or ..");
      check_policy_name(text);
      e.settings().plc_name = text;
      // The id is derived from the name, so the two must be set together.
      e.settings().name_id = crypto_->crypto_name_id(text);
      name_read = true;
    } else if (key == "active") {
      if (text.empty()) throw refuse("bad val-3", text, "0 to leave the policy out, 1 to load it");
      // Reading stops here: keys further down are neither checked nor named as unknown, and a
      // plc_name below this line is not seen.
      if (number(text) == 0) {
        why = "it is switched off (active 0)";
        return false;
      }
    } else if (key == "match_a") {
      if (text.empty()) throw refuse("bad val-4", text, "id|name entries that vorn_svc --match-a prints");
      try {
        e.settings().match_a = parse_match_a(text);
      } catch (const std::exception& error) {
        throw refuse(error.what(), text,
                     "id|name entries, the id in hexadecimal, that vorn_svc --match-a prints");
      }
    } else if (key == "dir") {
      if (text.empty()) throw refuse("bad dir val", text, "the directory to protect");
      std::string dir = text;
      // "C:\" has three characters with the colon at index 1, and is kept as written, because for
      // a drive root the trailing separator is part of the path.
      const bool drive_root = utility_->util_is_windows() && dir.size() >= 3 && dir[dir.size() - 2] == ':';
      if (!drive_root) utility_->util_prepare_dir_text(dir);
      cfg_->cfg_absolute_dir_text(dir, 0);
      // Stored in the table form, which is what the later path comparisons and the condition
      // parsers receive.
      utility_->util_table_path_form(e.settings().dir, utility_->util_utf8_to_wide(dir));
    } else if (key == "dir_update_method") {
      // Empty text means 2, as does not hold for a missing key, which leaves the engine's value. A
      // 0 gets through here and is refused by check_monitor_item().
      std::uint32_t method = text.empty() ? 2 : number(text);
      if (method > 3)
        throw refuse("bad dir_update_method val", text,
                     "1 RW-Switch, 2 Timing-Sync, 3 Smart-Sync; empty for 2");
      e.settings().dir_update_method = method;
    } else if (key == "single_thread_restore_nodes_work_timeout_val_ms") {
      if (!text.empty()) try {
          e.settings().single_thread_restore_nodes_work_timeout_val_ms = utility_->util_stoull(text, 10);
        } catch (const std::exception& error) {
          throw refuse(error.what(), text, "a whole number of milliseconds");
        }
    } else if (key == "interval_task_frequence") {
      if (!text.empty())
        if (auto v = number(text)) e.settings().interval_task_frequence = v;
    } else if (key == "b_port") {
      if (!text.empty()) {
        const std::uint32_t port = number(text);
        // Checked while still 32 bits wide: 65537 would become 1 once cut down to 16 bits.
        if (port < 1 || port > 65535) throw refuse("bad port", text, "a port from 1 to 65535");
        e.settings().b_port = static_cast<std::uint16_t>(port);
      }
    } else if (key == "b_addr") {
      e.settings().b_addr = text;
    } else if (key == "backup_task_save_dir") {
      if (!text.empty()) e.settings().backup_task_save_dir = utility_->util_utf8_to_wide(text);
    } else if (key == "smart_sync") {
      e.settings().smart_sync_cfg = vorn::tunables::parse_smart_sync_cfg(node, *utility_, *log_);
    } else if (key == "wicket") {
      e.settings().wicket = cfg_->cfg_parse_wicket(node, e.settings().dir);
    } else if (key == "time_gate") {
      e.settings().time_gate = cfg_->cfg_parse_time_gate(node);
    } else if (key == "ferrow_mode_actions_on_transfer_ok") {
      e.settings().ferrow_mode_actions_on_transfer_ok = cfg_->cfg_parse_transfer_ok_actions(node);
    } else if (key == "ring3_dir_monitor") {
      e.settings().ring3_dir_monitor = cfg_->cfg_parse_ring3_dir_monitor(node);
    } else if (key == "anti_virus") {
      e.settings().anti_virus = cfg_->cfg_parse_anti_virus(node);
    } else if (key == "rdd_cfg") {
      e.settings().rdd_cfg = cfg_->cfg_parse_rdd_cfg(node);
    } else if (key == "exception_plc") {
      index_condition_items(e, cfg_->cfg_parse_condition_items(node, e.settings().dir, e.settings().plc_name), e.settings().exception_index);
    } else if (key == "exception_plc_for_calc_file_hash") {
      index_condition_items(e, cfg_->cfg_parse_condition_items(node, e.settings().dir, e.settings().plc_name),
                            e.settings().hash_exception_index);
    } else if (key == "evidence") {
      for (auto& [sub, value] : node) {
        if (sub == "active") {
          // Set again by hand because key_now holds only the outer key, and a refused value should
          // name the inner one.
          key_now = "evidence.active";
          if (!value.data().empty()) e.settings().evidence_active = number(value.data()) != 0;
        } else if (sub == "sql_cfg") {
          e.settings().evidence_sql_cfg = cfg_->cfg_parse_sql_cfg(value);
        }
      }
    } else if (key != "condition_plc" && key != "condition_plc_for_calc_file_hash" && key != "<xmlattr>" &&
               key != "<xmlcomment>") {
      // Only collected here; an unknown key does not fail the item.
      unknown.push_back(key);
    }
    // condition_plc and condition_plc_for_calc_file_hash are recognised and not used.
  }
  return true;
}

// Decides whether an item that was read may run. It returns true to accept and false to leave it
// out, with dropped filled only when the operator has to be told, and throws when the item is
// wrong in itself. The order matters: the cheap clashes with accepted items come first, then the
// file system.
bool CTunablesImpl::check_monitor_item(CMonitorPLCImpl& e, const CMonitorPLCList& accepted,
                                       std::string& dropped) {
  const std::string& name = e.settings().plc_name;
  auto named = [&](const char* reserved) { return utility_->util_iequals(name, reserved); };
  // One of the reserved policies does not apply on each platform: {SPT-ZRP-SCP} is passed over on
  // Windows and {SPT-DRV-DIR} elsewhere, without a message.
  if (utility_->util_is_windows() ? named(kSptZrpScp) : named(kSptDrvDir)) return false;

  for (auto& other : accepted) {
    // Either match is enough: two names for one directory clash just as one name for two
    // directories does.
    if (utility_->util_iequals(other->get_plc_name(), name) ||
        cfg_->cfg_is_same_path(other->get_dir(), e.settings().dir)) {
      dropped = translate("Monitor item already exist! plc_name=") + name + translate(" [monitor_dir]=") +
                quoted(utility_->util_wide_to_utf8(e.settings().dir));
      log_->log_error(vorn::log_id::TUNABLES, dropped);
      return false;
    }
    // Asked only when both policies are of the B kind, so an A policy and a B policy do not clash
    // here.
    if (other->is_b_policy() && e.settings().ab_flag == 2 && other->is_match_a(e.settings().match_a))
      throw std::runtime_error(translate("The policies in host B MUST NOT match the same policy in host A! "
                                         "[Policy Which Already Exist]=") +
                               other->get_plc_name() + translate(" [Current Policy]=") + name);
  }

  const std::string dir_utf8 = utility_->util_wide_to_utf8(e.settings().dir);
  std::error_code ec;
  // This call follows symlinks, so a link whose target is gone counts as missing. A status that
  // could not be had at all gives the type none and is treated the same way.
  const auto type = fs::status(vorn::to_fs_path(e.settings().dir), ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none) {
    // The watcher does not run with an interval of 0, so an entry would wait for nobody. The
    // exception is thrown either way and the policy is refused for now.
    if (recheck_interval_ != 0) {
      std::lock_guard<std::mutex> lock(missing_mutex_);
      missing_objects_.emplace_back(name, e.settings().dir);
    }
    throw std::runtime_error(translate("Monitor dir NOT exist=") + dir_utf8);
  }
  bool refused = false;
  // The first list refuses the exact directory only, so policies below it remain possible; the
  // second refuses what lies under its entries.
  for (auto& same : refused_same_dirs_) refused = refused || cfg_->cfg_is_same_path(same, e.settings().dir);
  for (auto& parent : refused_parent_dirs_) refused = refused || cfg_->cfg_is_path_under(parent, e.settings().dir);
  if (refused)
    throw std::runtime_error(
        translate("Object MUST NOT be system directory!(It may hang or BSOD your computer).[Object]=") +
        dir_utf8);
  if (!utility_->util_is_directory(e.settings().dir))
    throw std::runtime_error(translate("Object is NOT directory(Only accept monitor dir).[Object]=") +
                             dir_utf8);
  // Covers an explicit 0, which read_monitor_item() lets pass, as well as a setting still at 0
  // when the key is missing.
  if (e.settings().dir_update_method == 0) throw std::runtime_error(translate("Lost dir_update_method config node!"));
  if (e.settings().dir_update_method == 1) {
    if (e.is_b_policy())
      throw std::runtime_error(translate("B policy MUST NOT use RW switch update method!"));
    // Reading denied with writing allowed is the one combination refused; both allowed is accepted
    // with a warning.
    if (!e.settings().rw_allow_read_ && e.settings().rw_allow_write_)
      throw std::runtime_error(
          translate("For security reason,RW switch update method MUST NOT use DenyRead + AllowWrite !"));
    if (e.settings().rw_allow_read_ && e.settings().rw_allow_write_)
      log_->log_warning(
          vorn::log_id::TUNABLES,
          translate("This policy is AllowRead + AllowWrite ,all it's exception items will be ignored. "
                    "[policy]=") +
              name);
  }
  // Has to be asked separately, as the status above describes the target of a link. The message
  // names that target so that the operator can enter it instead.
  if (utility_->util_is_symlink(e.settings().dir))
    throw std::runtime_error(
        translate("Can NOT monitor a symlink object,you should set as symlink source object! [Object]=") +
        dir_utf8 + translate(" [Symlink Source Object]=") +
        utility_->util_wide_to_utf8(utility_->util_final_target(e.settings().dir)));

  const bool spt_dir = named(kSptDir), spt_drv_dir = named(kSptDrvDir), spt_zrp_scp = named(kSptZrpScp);
  if (spt_dir || spt_drv_dir || spt_zrp_scp) e.disable_cache_file_skip();
  // With no self-protection configuration the reserved policies are kept. With one, each policy
  // follows its own switch, and a policy switched off is logged but leaves dropped empty, so it is
  // not reported as refused.
  if (auto self_protect = cfg_->cfg_self_protect()) {
    if ((!self_protect->selfprot_dir_enabled() && spt_dir) ||
        (!self_protect->selfprot_drv_dir_enabled() && spt_drv_dir) ||
        (!self_protect->selfprot_zrp_scp_enabled() && spt_zrp_scp)) {
      log_->log_warning(vorn::log_id::TUNABLES, translate("[Skipped] Self protect policy=") + name);
      return false;
    }
  }
  return true;
}

// Turns the text into pairs of id and name. An entry "1f|web" gives the id 31 and the name "web".
// An entry without a separator is logged and skipped, so the list can come back empty, though not
// null.
std::shared_ptr<CMonitorPLC::MatchAList> CTunablesImpl::parse_match_a(const std::string& text) {
  auto pairs = std::make_shared<CMonitorPLC::MatchAList>();
  std::vector<std::string> entries;
  utility_->util_split_list(text, entries, 0);
  for (auto& entry : entries) {
    std::vector<std::string> parts;
    utility_->util_split(parts, entry, "|", true);
    if (parts.size() < 2) {
      log_->log_critical(vorn::log_id::TUNABLES,
                         translate("Separator '|' not found. info=") + entry + "(pelk.monitor.item.match_a)");
      continue;
    }
    // Taken from the end, so that further fields in front of the id do no harm. An id that cannot
    // be read throws, and read_monitor_item() turns that into a refusal of the whole item.
    pairs->emplace_back(utility_->util_stoull(parts[parts.size() - 2], 16), parts.back());
  }
  return pairs;
}

void CTunablesImpl::index_condition_items(CMonitorPLCImpl&, const std::shared_ptr<CConditionItemList>& items,
                                          std::shared_ptr<CKeyedIndex>& index) {
  // An index from an earlier key is dropped first, so a repeated key replaces the items instead of
  // adding to them. The index stays null when there are no items, which users of it have to test.
  index.reset();
  if (!items || items->empty()) return;
  for (auto& item : *items) {
    if (!index) utility_->util_make_keyed_index(index);
    const auto& paths = item->get_paths();
    // An item that names no path is filed under "*". One with three paths is added three times,
    // each entry holding the same shared item and not a copy.
    if (paths.empty()) index->index_add(L"*", boost::any(item), true);
    for (auto& path : paths) index->index_add(path, boost::any(item), true);
  }
}
