// Bringing an HDB into memory, the guarded directory scan, the scan entry
// points with the post-scan pool, the HDB file paths and the HDB write of host B.
#include <stdexcept>

#include "enum_object_plc_impl.h"
#include "monitor_plc_impl.h"
#include "vorn/crypto.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/tunables.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;

// Both files must be there before either is read, so a missing one is named in its own critical
// line and the installed HDB stays as it is. Verification is asked for because the bytes come from
// disk, and the path goes along with the two buffers.
void CMonitorPLCImpl::load_hdb_from_files() {
  std::wstring hdb_path;
  printvault()->get_hdb_file_path(hdb_path, settings_.plc_name);
  const std::wstring sig_path = crypto_->crypto_sig_file_path(hdb_path);
  if (!utility_->util_path_exists(hdb_path, 1)) {
    report_event(translate("HDB file NOT exist! [HDB]=") + utility_->util_wide_to_utf8(hdb_path), CRITICAL);
    return;
  }
  if (!utility_->util_path_exists(sig_path, 1)) {
    report_event(translate("HDB PKCS#7 digital signature file NOT exist! [HDB-Sig]=") +
                     utility_->util_wide_to_utf8(sig_path),
                 CRITICAL);
    return;
  }
  auto hdb_bytes = utility_->util_read_file_buffer(hdb_path, 0);
  auto sig_bytes = utility_->util_read_file_buffer(sig_path, 0);
  load_hdb_from_memory(true, utility_->util_wide_to_utf8(hdb_path), hdb_bytes, sig_bytes);
}

// The gate is tried, not waited for: if a scan on host A or another load holds it, the call
// returns with nothing loaded. Nothing is returned or thrown to tell the caller so; failures
// inside the try block end as one critical log line.
void CMonitorPLCImpl::load_hdb_from_memory(bool verify, const std::string& hdb_path, const CBufPtr& hdb_bytes,
                                           const CBufPtr& sig_bytes) {
  auto lock = hdb_.load_gate().try_enter();
  if (!lock.owns_lock()) {
    report_event(translate("There is another thread loading HDB or enumerating some dir, we should abort..."),
                 DEBUG);
    return;
  }
  try {
    report_event(translate("Loading HDB from memory ..."), NOTICE);
    if (need_exit_now()) throw std::runtime_error(translate("[mpi,lnhd] Monitor policy is stopped-1!"));
    CHashDBPtr fresh;
    printvault()->create_hash_db(fresh, shared_from_this());
    // A partial or refused read installs nothing; the engine keeps what it had.
    if (!fresh->read_hdb_file(&need_exit, verify, hdb_path, hdb_bytes, sig_bytes)) return;
    // Asked again because a stop may have come during the read; without this a stopped policy
    // would still compare and install the new HDB.
    if (need_exit_now()) throw std::runtime_error(translate("[mpi,lnhd] Monitor policy is stopped-2!"));
    if (is_b_policy()) {
      set_hash_db(fresh);
    } else {
      // The comparison has to come before the install: get_hash_db still returns the old HDB here,
      // and after set_hash_db it would compare the new one with itself.
      find_and_fix_differences(fresh, get_hash_db());
      set_hash_db(fresh);
      hdb_.note_loaded(fresh->get_rdm());
    }
    report_event(translate("New HDB loaded."), NOTICE);
    if (is_a_policy()) publish_state(/*at_comparison=*/false);
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "mplci,lnhd"), CRITICAL);
  }
}

// Throws unless this is an A policy, and gives false while no HDB is installed.
bool CMonitorPLCImpl::is_hdb_same_as_file() {
  check_ab_flag(false);
  auto hdb = get_hash_db();
  return hdb && hdb->is_rdm_same_as_file();
}

// The return value speaks of the gate and completed of the walk: a scan stopped halfway returns
// true with completed false. On an A policy without a loaded HDB, ensure_hdb_loaded throws before
// the gate is tried, with completed already cleared.
bool CMonitorPLCImpl::scan_dir_guarded(const std::wstring& scan_dir_path, const std::atomic<bool>* stop,
                                       bool shrink, bool* completed) {
  if (completed) *completed = false;
  ensure_hdb_loaded();
  // The gate follows the side. On B a scan changes the tree that write_hdb_file saves, so both use
  // the save gate; on A it relies on the HDB that load_hdb_from_memory replaces, so both use the
  // load gate.
  auto lock = (is_b_policy() ? hdb_.save_gate() : hdb_.load_gate()).try_enter();
  if (!lock.owns_lock()) {
    const char* text = is_b_policy()
                           ? "There is another thread scanning some dir or saving HDB file, we should "
                             "abort. We want scan dir="
                           : "There is another thread scanning some dir or loading HDB file, we should "
                             "abort. We want scan dir=";
    report_event(translate(text) + utility_->util_wide_to_utf8(scan_dir_path), NOTICE);
    return false;
  }
  const bool done = scan_dir(scan_dir_path, stop, shrink);
  if (completed) *completed = done;
  return true;
}

bool CMonitorPLCImpl::scan_dir(const std::wstring& scan_dir_path, const std::atomic<bool>* stop,
                               bool shrink) {
  if (need_exit_now()) return false;
  // Another directory at the path: its content is no business of this policy.
  if (dir_displaced()) {
    report_event(translate("Scan left out: the monitor directory is not the one this policy started with."),
                 DEBUG);
    return false;
  }
  // The walker is given shared ownership of the engine, so the engine must itself be held by a
  // shared_ptr when a scan starts.
  auto walker =
      std::make_shared<CEnumObjectPLCImpl>(registry_, shared_from_this(), scan_dir_path, stop, shrink);
  std::vector<std::string> errors;
  utility_->util_walk_tree(errors, walker);
  for (auto& text : errors) report_event(text, CRITICAL);
  // A walk that a stop cut short, or that met an error, did not see the whole directory.
  return errors.empty() && !need_exit_now() && !(stop && stop->load()) && !walker->was_stopped();
}

// The pool is made at the first request and kept in the slot for later ones. If a step throws, the
// slot stays empty and the next request tries again.
CTaskcrewPtr CMonitorPLCImpl::get_post_scan_taskcrew() {
  return post_scan_taskcrew_.with([&](CTaskcrewPtr& crew) {
    if (crew) return crew;
    auto taskcrew = registry_->get_taskcrew();
    if (!taskcrew) throw std::runtime_error("bad taskcrew init!");
    CPoolCfgPtr pool_cfg;
    // Name and limits are set on a clone, so the default pool configuration keeps its own values.
    cfg_->cfg_get_default_pool_cfg()->pool_cfg_clone(pool_cfg);
    pool_cfg->pool_cfg_set_name("POST-SCAN-DIR-FOR-" + settings_.plc_name);
    pool_cfg->pool_cfg_set_thread_timeout_ms(10000);
    // With a single thread the posted directories are scanned one after another; a directory that
    // is still being retried holds up those queued behind it.
    pool_cfg->pool_cfg_set_max_threads(1);
    pool_cfg->pool_cfg_set_max_queue(10000);
    crew = taskcrew->create_pool(pool_cfg);
    return crew;
  });
}

// The scan's lock ends inside scan_dir_guarded, so the save gate is free again when write_hdb_file
// tries it. Called with the lock still held, the write would find the gate taken and give up.
bool CMonitorPLCImpl::scan_or_load_hdb(const std::wstring& scan_dir_path, const std::atomic<bool>& exit) {
  bool completed = false;
  if (scan_dir_guarded(scan_dir_path, &exit, true, &completed) && is_b_policy()) write_hdb_file();
  return completed;
}

// Only queues the work and returns before the scan has run. A failure to queue is logged here and
// does not reach the caller.
void CMonitorPLCImpl::post_scan_dir(const std::wstring& scan_dir_path) {
  if (!settings_.rescan_when_start) {
    report_event(translate("[Passive Mode]Skip post scan dir work."), NOTICE);
    return;
  }
  try {
    // The engine owns the pool and the pool holds the task, so a strong pointer in the task would
    // keep the engine alive through its own queue. If the engine is gone when the task runs, the
    // task does nothing.
    std::weak_ptr<CMonitorPLCImpl> weak = weak_from_this();
    auto task = std::make_shared<std::function<void()>>([weak, scan_dir_path] {
      if (auto engine = weak.lock()) engine->run_post_scan(scan_dir_path);
    });
    get_post_scan_taskcrew()->submit(task);
  } catch (const std::exception& e) {
    report_event(std::string("[mpi,pstd,STDE] info=") + e.what(), CRITICAL);
  } catch (...) {
    report_event("[mpi,pstd,OTHE]", CRITICAL);
  }
}

// Repeats until the scan got its turn, the directory has vanished or the policy stops. An
// unreadable directory and a busy gate both lead to another try.
void CMonitorPLCImpl::run_post_scan(const std::wstring& scan_dir_path) {
  const std::string path = utility_->util_wide_to_utf8(scan_dir_path);
  while (!need_exit_now()) {
    if (!utility_->util_path_exists(scan_dir_path, 1)) {
      report_event(translate("[Post Scan][Dir NOT Exist Now]=") + path, NOTICE);
      return;
    }
    report_event(translate("[Post Scan][Try scanning dir]=") + path, NOTICE);
    if (settings_.readable_check ? settings_.readable_check(scan_dir_path)
                                 : utility_->util_is_file_readable(scan_dir_path)) {
      // True means the gate was obtained, not that the walk was complete, so walk errors, which
      // scan_dir reports itself, cause no retry.
      if (scan_dir_guarded(scan_dir_path, &exit_flag_, false)) {
        report_event(translate("[Post Scan]finished.[scan dir]=") + path, DEBUG);
        return;
      }
      report_event(translate("[Post Scan]We will retry 1s later.[scan dir]=") + path, DEBUG);
    } else {
      report_event(
          translate("[Post Scan]The process cannot access the file because it is being used by another "
                    "process.We will retry 1s later.[scan dir]=") +
              path,
          DEBUG);
    }
    // A stop that comes during this pause is seen at the next turn of the loop, up to about a
    // second later.
    utility_->util_clock()->sleep_for(std::chrono::milliseconds(1000));
  }
  report_event(translate("[Post Scan][Policy Need Exit][path]=") + path, NOTICE);
}

// The path comes from the installed HDB, so this throws until one is set; out is filled by the HDB
// and returned for use in an expression.
std::wstring& CMonitorPLCImpl::get_hash_db_file(std::wstring& out, bool candidate) {
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,ghdf] hash db NOT init!"));
  return hdb->get_hdb_file_path(out, candidate);
}

std::wstring& CMonitorPLCImpl::get_hash_sign_file(std::wstring& out, bool candidate) {
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error(translate("[mpi,ghsf]HDB NOT init! [plc]=") + settings_.plc_name);
  return hdb->get_hdb_sign_file_path(out, candidate);
}

// For B policies only; check_ab_flag throws on others. The save gate is taken before the send
// gate, and both are only tried, so a busy scan, save or send makes this call return without
// writing instead of waiting.
void CMonitorPLCImpl::write_hdb_file() {
  check_ab_flag(true);
  auto log = registry_->get_log();
  if (log)
    log->log_debug(vorn::log_id::PRINTVAULT,
                   "[Policy Name]=" + settings_.plc_name + translate(".Try write HDB file..."));
  auto save_lock = hdb_.save_gate().try_enter();
  if (!save_lock.owns_lock()) {
    report_event(translate("There is another thread saving HDB file or enumerating some dir, we should "
                           "abort.(We want saving HDB file now.)"),
                 DEBUG);
    return;
  }
  // Held until the function returns, so the file is not rewritten while it is being sent.
  auto send_lock = hdb_.send_gate().try_enter();
  if (!send_lock.owns_lock()) {
    report_event(
        translate("There is another thread sending HDB file, we should abort.(We want saving HDB file now.)"),
        DEBUG);
    return;
  }
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error("[mpi,whdtd]HDB NOT init! [plc]=" + settings_.plc_name);
  // Read before the save on purpose. If it is 41 here and a change during the save makes it 42,
  // note_saved records 41 and the next call sees 42 and writes again. Read afterwards, it would
  // mark that change as saved although the file might lack it.
  const std::uint64_t counter = hdb->get_change_counter();
  if (hdb_.saved_at(counter)) {
    if (log)
      log->log_debug(
          vorn::log_id::PRINTVAULT,
          "[Policy Name]=" + settings_.plc_name + translate(".No update detected and no need to write HDB file."));
  } else if (need_exit_now()) {
    report_event(translate("[mpi,whdtd] Monitor policy is stopped!"), CRITICAL);
  } else {
    // If the save throws, the counter is not noted, so the next call does not take this state for
    // saved.
    hdb->save_hdb();
    hdb_.note_saved(counter);
  }
}
