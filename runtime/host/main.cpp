#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <atomic>
#include <cstdlib>
#include <boost/system/system_error.hpp>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "exit_impl.h"
#include "illegal_exit_impl.h"
#include "main_impl.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/exit.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/tunables.h"
#include "vorn/update.h"
#include "vorn/winchore.h"
#include "vorn/xlever.h"
#include "winsys/service_manager.h"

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
  static const char* const kFirst[] = {"utility", "winchore", "crypto",    "sql",       "compress",
                                       "ipc",     "cfg",      "locale",    "log",       "deedbook",
                                       "taskcrew", "oddjobs", "loadgauge", "timewheel", "ssl",
                                       "net",     "update",   "bytebarge", "treewatch", "foldsafe",
                                       "newsgull", "hostfacts", "pipehand"};
  static const char* const kSecond[] = {"tunables", "printvault", "kernbridge", "policy", "deedhand",
                                        "xlever"};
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
// A configured policy that cannot be loaded leaves its directory unprotected:
// the product does not start so unless the administrator chose to run with
// the policies that load. Either way each one is named with its reason.
void check_policies_loaded(const std::shared_ptr<CMainImpl>& m) {
  const auto failures = m->tunables->get_policy_load_failures();
  if (failures.empty()) return;
  const std::string file = m->utility->util_wide_to_utf8(m->tunables->get_tunables_file_path());
  const bool run_anyway = m->tunables->get_run_with_loaded_policies();
  for (auto& [name, why] : failures) {
    const std::string line = "Policy " + name + " cannot be loaded: " + why;
    m->log->log_critical(MAIN, run_anyway ? line + " (running with the policies that load: "
                                                   "run_with_loaded_policies is 1)"
                                          : line);
    if (!run_anyway) std::cerr << line << "\n";
  }
  if (run_anyway) return;
  throw std::runtime_error(std::to_string(failures.size()) + " configured polic" +
                           (failures.size() == 1 ? "y" : "ies") + " cannot be loaded (" + failures.front().first +
                           ": " + failures.front().second + "). The product does not start: mend " + file +
                           ", or set product.program.run_with_loaded_policies to 1 there to run with the policies "
                           "that load.");
}
}  // namespace

void run_main_process(const std::shared_ptr<CMainImpl>& m, CGlobalClsPtr* registry_out) {
  load_plugins(m);
  fill_all_sp(*m, m->registry_);

  std::ostringstream err;
  try {
    m->cfg->cfg_component_version(0, 1, kMainBuild);

    m->instance_lock_ = m->utility->util_make_file_lock();
    if (!m->instance_lock_->file_lock_try(m->cfg->cfg_get_instance_lock_path()))
      throw std::runtime_error(m->translate("Only one instance can be run at a time. We must exit."));

    m->cfg->cfg_start();
    m->locale->locale_start();
    m->log->log_start();
    m->log->log_notice(MAIN, m->cfg->cfg_source_text());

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
    winsys::notify_service_manager(winsys::notify_status_line(err.str()));
  }
  m->exit->delayed_exit();
}

void start_product(const std::wstring& host_program_path, CGlobalClsPtr* registry_out) {
  // Outside the protection: a log directory that cannot be made leaves init.
  auto native_log = std::make_shared<CNativeLog>(host_program_path, "native_err.log");
  std::ostringstream err;
  try {
    auto registry = create_global_object();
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
  }
}

VORN_EXPORT void init(const std::wstring* host_program_path, CGlobalClsPtr* registry_out) {
  if (g_product) return;
  g_product = std::make_shared<CProduct>();
  start_product(*host_program_path, registry_out);
}
