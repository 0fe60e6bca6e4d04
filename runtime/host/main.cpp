#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "exit_impl.h"
#include "illegal_exit_impl.h"
#include "linuxsys/systemd.h"
#include "main_impl.h"
#include "vorn/cfg.h"
#include "vorn/config_keys.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/exit.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/time_text.h"
#include "vorn/tunables.h"
#include "vorn/update.h"
#include "vorn/winchore.h"
#include "vorn/write_all.h"
#include "vorn/xlever.h"

using vorn::log_id::MAIN;

namespace {
std::shared_ptr<CProduct> g_product;

// The launchers that are told not to update at start (deskhand --d,
// chimehall_svc without --update) say so here before main is loaded.
bool update_at_start_declined() {
  const char* value = std::getenv("QEL_PGM_DO_NOT_UPDATE");
  return value && std::string(value) == "1";
}
}  // namespace

void load_plugins(const std::shared_ptr<CMainImpl>& m) {
  static const char* const kFirst[] = {
      "utility", "winchore",  "crypto",    "sql",      "compress",  "ipc",       "cfg",     "locale",
      "log",     "deedbook",  "taskcrew",  "oddjobs",  "loadgauge", "timewheel", "ssl",     "net",
      "update",  "bytebarge", "treewatch", "foldsafe", "newsgull",  "hostfacts", "pipehand"};
  static const char* const kSecond[] = {"tunables", "printvault", "kernbridge",
                                        "policy",   "deedhand",   "xlever"};
  auto& r = m->registry_;
  for (const char* name : kFirst) r->load_plugin(name);
  auto winchore = r->get_winchore();
  if (!winchore) throw std::runtime_error("[mp,b]bad winchore init!");
  winchore->winchore_start();
  for (const char* name : kSecond) r->load_plugin(name);

  auto exit_obj = make_exit_object(r);
  r->set_exit(exit_obj);
  fill_all_sp(*exit_obj, r);
}

namespace {
// The line naming the main configuration's keys nothing reads; empty when
// there is none.
std::string unknown_main_keys_line(CCfg& cfg) {
  const auto unknown = cfg.cfg_unknown_keys();
  if (unknown.empty()) return {};
  return vorn::unknown_keys_line("Main configuration " + vorn::to_utf8(cfg.cfg_get_cfg_file_path()), unknown,
                                 "of this file");
}

// A misspelled key leaves a default nobody chose: named in the log and on
// stderr, as a policy's unknown keys are; the product starts all the same.
void name_unknown_main_keys(const std::shared_ptr<CMainImpl>& m) {
  const std::string line = unknown_main_keys_line(*m->cfg);
  if (line.empty()) return;
  m->log->log_warning(MAIN, line);
  std::cerr << line << "\n";
}

// The product starts with the policies that load: a policy left out, or a key
// no policy knows, is named on stderr (the service's journal) as the loader
// named it in the log, and the status says which policies do not protect.
// An administrator who wants no start without every policy says so.
void check_policies_loaded(const std::shared_ptr<CMainImpl>& m) {
  for (const auto& note : m->tunables->get_policy_load_notes()) std::cerr << note << "\n";
  const auto failures = m->tunables->get_policy_load_failures();
  if (failures.empty()) return;
  const std::string file = m->utility->util_wide_to_utf8(m->tunables->get_tunables_file_path());
  const std::string count = std::to_string(failures.size()) + " configured polic" +
                            (failures.size() == 1 ? "y" : "ies") + " cannot be loaded (" +
                            failures.front().first + ": " + failures.front().second + ")";
  if (!m->tunables->get_start_needs_every_policy()) {
    m->log->log_critical(MAIN, count + "; the product runs with the others (" + file +
                                   "; vornservice status names each policy that does not protect, and why)");
    return;
  }
  throw std::runtime_error(count + ". The product does not start (start_needs_every_policy is 1): mend " +
                           file + ".");
}
}  // namespace

void run_main_process(const std::shared_ptr<CMainImpl>& m, CGlobalClsPtr* registry_out) {
  load_plugins(m);
  fill_all_sp(*m, m->registry_);

  std::ostringstream err;
  try {
    m->cfg->cfg_component_version(0, 1, kMainBuild);

    m->instance_lock_ = m->utility->util_make_file_lock();
    const std::wstring lock_path = m->cfg->cfg_get_instance_lock_path();
    if (!m->instance_lock_->file_lock_try(lock_path)) {
      // Only a lock another process holds means a second instance; a lock
      // file that cannot be opened (another user than root) is said as it is.
      const int why = errno;
      if (why == EWOULDBLOCK || why == 0)
        throw std::runtime_error(m->translate("Only one instance can be run at a time. We must exit."));
      throw std::runtime_error(
          m->translate("The instance lock cannot be taken: ") + std::strerror(why) +
          " [path]=" + m->utility->util_wide_to_utf8(lock_path) +
          (::geteuid() != 0 ? m->translate(". The product runs as root.") : std::string()));
    }

    m->cfg->cfg_start();
    m->locale->locale_start();
    m->log->log_start();
    m->log->log_notice(MAIN, m->cfg->cfg_source_text());
    name_unknown_main_keys(m);

    m->tunables->reload_tunables();
    check_policies_loaded(m);
    dump_startup_settings(make_system_info(m->registry_));
    m->update->start();
    m->xlever->xlever_start(1);

    bool go_on = true;
    if (update_at_start_declined())
      m->log->log_notice(MAIN, m->translate("Do not update at start: the launcher was told not to."));
    else
      go_on = m->update->update(false, false, false);
    if (!go_on) {
      auto monitor = make_illegal_exit_monitor(m->registry_);
      monitor->clear_illegal_exit_mark();
      // A registry handed over tells the launcher that the product started;
      // without one it reports a failed start.
      std::atomic_store(registry_out, m->registry_);
      m->exit->request_exit(vorn::exit_reason::UPDATE_HANDED_OVER);
    } else {
      std::string sm3 = m->crypto->crypto_hash_text("abc", 7);
      m->log->log_debug(MAIN, "[SM3-Testing] string=abc, [SM3 Hash]=" + sm3);
      std::string data;
      for (int i = 0; i < 16; ++i) data += "abcd";
      std::string sm3_data = m->crypto->crypto_hash_data(data.data(), data.size(), 7);
      m->log->log_debug(MAIN, "[SM3-Testing] data=" + data + ", [SM3 Hash]=" + sm3_data);

      load_aoad_handlers(m);
      select_run_mode(m);
      m->log->log_warning(MAIN, m->translate("The process is working."));

      auto monitor = make_illegal_exit_monitor(m->registry_);
      m->registry_->set_illegal_exit_monitor(monitor);
      try {
        // Launchers may read the holder from another thread (signal handling).
        std::atomic_store(registry_out, m->registry_);
        m->exit->wait_exit();
      } catch (...) {
      }
      monitor->clear_illegal_exit_mark();
    }
    m->log->log_warning(MAIN, m->translate("Process is exiting."));
  } catch (const Poco::TimeoutException& e) {
    err.str("");
    err << "[MP,TimeoutException] info=" << e.displayText();
  } catch (const Poco::Net::NetException& e) {
    err.str("");
    err << "[MP,NetException] code=" << e.code() << ",info=" << e.displayText();
  } catch (...) {
    err.str("");
    err << vorn::current_exception_text("MP", vorn::PceStyle::info_only);
  }
  if (!err.str().empty()) {
    m->log->log_critical(MAIN, err.str());
    // Where the service manager keeps it: the reason a start failed.
    std::cerr << err.str() << std::endl;
    linuxsys::notify_service_manager(linuxsys::notify_status_line(err.str()));
    // A failed start leaves nothing it started running: the helpers end, and
    // with them the watchdog that would start the master again and again.
    try {
      if (m->exit && !m->exit->is_exiting()) m->exit->request_exit(vorn::exit_reason::START_FAILED);
    } catch (...) {
    }
  }
  m->exit->delayed_exit();
}

namespace {
// A start that fails before the log plug-in is loaded (a main configuration
// that does not parse, a port out of range) is still told in log/vorn.log, as
// the log writes it: that is where the administrator looks first.
void tell_product_log(const CGlobalClsPtr& registry, const std::wstring& host_program_path,
                      const std::string& text) {
  if (registry && registry->get_log()) {
    registry->get_log()->log_critical(MAIN, text);
    return;
  }
  const std::filesystem::path file =
      vorn::to_fs_path(resolve_program_dir(program_dir_of(host_program_path))) / "log" / "vorn.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::ostringstream line;
  line << vorn::local_time_text(std::chrono::system_clock::to_time_t(now)) << '.' << std::setw(3)
       << std::setfill('0') << ms << " [CRITICAL] [0x" << std::hex << std::setw(5) << MAIN << std::dec << "] "
       << text << '\n';
  const std::string bytes = line.str();
  (void)vorn::write_all(fd, bytes.data(), bytes.size());
  ::close(fd);
}
}  // namespace

void start_product(const std::wstring& host_program_path, CGlobalClsPtr* registry_out) {
  // Outside the protection: a log directory that cannot be made leaves init.
  auto native_log = std::make_shared<CNativeLog>(host_program_path, "native_err.log");
  std::ostringstream err;
  CGlobalClsPtr made;
  try {
    auto registry = create_global_object();
    made = registry;
    registry->get_program_dir() = program_dir_of(host_program_path);
    std::wstring file_name = host_program_path.substr(host_program_path.find_last_of(L'/') + 1);
    registry->get_program_path() = join_path(registry->get_program_dir(), file_name);
    registry->set_native_log(native_log);
    auto main_obj = std::make_shared<CMainImpl>(registry);
    registry->set_main(main_obj);
    run_main_process(main_obj, registry_out);
  } catch (const Poco::Exception& e) {
    err << "[product,PCE] info=" << e.displayText();
  } catch (const std::exception& e) {
    err << "[product,STDE] info=" << e.what();
  } catch (...) {
    err << "[product,OTHE]";
  }
  if (!err.str().empty()) {
    std::cout << err.str() << std::endl;
    native_log->write(err.str());
    try {
      // run_main_process logs its own failures; this one came before them.
      tell_product_log(made, host_program_path, err.str());
    } catch (...) {
    }
  }
}

namespace {
// The check writes to no log: the running product's stays its own, and what
// the check finds is handed back.
class CQuietLog : public CLog {
 public:
  void log_debug(std::uint32_t, const std::string&) override {}
  void log_info(std::uint32_t, const std::string&) override {}
  void log_notice(std::uint32_t, const std::string&) override {}
  void log_warning(std::uint32_t, const std::string&) override {}
  void log_error(std::uint32_t, const std::string&) override {}
  void log_critical(std::uint32_t, const std::string&) override {}
  void log_fatal(std::uint32_t, const std::string&) override {}
  void log_at(std::uint32_t, std::uint32_t, const std::string&) override {}
  bool log_wants(std::uint32_t) override { return false; }
  void log_start() override {}
  bool log_is_ready() override { return true; }
  void log_force_all_levels(bool) override {}
  void log_set_cloud_link(const std::shared_ptr<CNetLink>&, bool) override {}
  std::uint64_t log_counter(std::uint32_t) override { return 0; }
  void log_os_event(std::uint32_t, const std::string&, bool, bool, bool) override {}
};

// A refusal without the loaders' tags ("[cfg][gci,laids,STDE] info=<why>"):
// the file, line and column, as the reader said them.
std::string refusal_text(const std::string& text) {
  const auto at = text.rfind("] info=");
  return at == std::string::npos ? text : text.substr(at + 7);
}
}  // namespace

// What a start reads, read alone beside a running product: the main
// configuration and the tunables file with its policies, by the plug-ins a
// start reads them with, so that the two cannot differ. Nothing is started
// and nothing the running product keeps is written. read gets the files,
// faults what would stop a start, name keys nothing reads, or leave a policy
// out.
VORN_EXPORT void check_configuration(const std::wstring* host_program_path, std::vector<std::string>* read,
                                     std::vector<std::string>* faults) {
  try {
    auto registry = create_global_object();
    registry->get_program_dir() = program_dir_of(*host_program_path);
    const std::wstring file_name = host_program_path->substr(host_program_path->find_last_of(L'/') + 1);
    registry->get_program_path() = join_path(registry->get_program_dir(), file_name);
    registry->set_log(std::make_shared<CQuietLog>());
    registry->get_reading_only() = true;
    // The readers and what they stand on, in the order of a start.
    for (const char* name : {"utility", "winchore", "crypto", "cfg", "locale"}) registry->load_plugin(name);
    auto cfg = registry->get_cfg();
    read->push_back(vorn::to_utf8(cfg->cfg_get_cfg_file_path()));
    const std::string main_keys = unknown_main_keys_line(*cfg);
    if (!main_keys.empty()) faults->push_back(main_keys);
    registry->load_plugin("tunables");
    auto tunables = registry->get_tunables();
    read->push_back(vorn::to_utf8(tunables->get_tunables_file_path()));
    tunables->reload_tunables();
    for (auto& fault : tunables->get_load_faults()) faults->push_back(fault);
  } catch (...) {
    faults->push_back(refusal_text(vorn::current_exception_text("check")));
  }
}

VORN_EXPORT void init(const std::wstring* host_program_path, CGlobalClsPtr* registry_out) {
  if (g_product) return;
  g_product = std::make_shared<CProduct>();
  start_product(*host_program_path, registry_out);
}
