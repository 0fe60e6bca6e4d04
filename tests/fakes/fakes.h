#pragma once
// Fakes of the registry's interfaces: record what they are asked, answer what
// a test sets. publish_all fills every holder the host checks.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/manual_clock.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/pipehand.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"
#include "vorn/xlever.h"

namespace vorn::testing {

struct LogLine {
  std::uint32_t level;
  std::uint32_t id;
  std::string text;
};

class FakeLog : public CLog {
 public:
  void log_debug(std::uint32_t id, const std::string& t) override { log_at(7, id, t); }
  void log_info(std::uint32_t id, const std::string& t) override { log_at(6, id, t); }
  void log_notice(std::uint32_t id, const std::string& t) override { log_at(5, id, t); }
  void log_warning(std::uint32_t id, const std::string& t) override { log_at(4, id, t); }
  void log_error(std::uint32_t id, const std::string& t) override { log_at(3, id, t); }
  void log_critical(std::uint32_t id, const std::string& t) override { log_at(2, id, t); }
  void log_fatal(std::uint32_t id, const std::string& t) override { log_at(0, id, t); }
  void log_at(std::uint32_t level, std::uint32_t id, const std::string& t) override;
  void log_op8() override {}
  bool log_is_ready() override { return true; }
  void log_force_all_levels(bool) override {}

  std::vector<LogLine> lines();
  // Lines whose text contains the fragment.
  std::vector<LogLine> find(const std::string& fragment);

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

class FakeCfg : public CCfg {
 public:
  std::uint32_t cfg_component_version(std::uint32_t, std::uint32_t store, std::uint32_t value) override {
    if (store) version = value;
    return version;
  }
  std::wstring cfg_get_instance_lock_path() override { return lock_path; }
  void cfg_op16() override {}
  std::uint32_t cfg_get_exit_delay_s() override { return exit_delay_s; }
  bool cfg_is_forced_mode() override {
    if (forced_mode_throws) throw std::runtime_error("forced mode unknown");
    return forced_mode;
  }
  void cfg_refresh() override { ++refreshes; }
  std::wstring cfg_get_config_dir() override { return config_dir; }
  bool cfg_is_host_a() override { return host_a; }
  bool cfg_is_host_b() override { return host_b; }
  std::string cfg_get_text(const std::string&, const std::string& def) override { return def; }
  std::wstring cfg_value_133() override { return mark_path; }
  bool cfg_value_134() override { return mark_on; }
  CPoolCfgPtr cfg_get_default_pool_cfg() override { return default_pool; }
  CPoolCfgPtr cfg_make_pool_cfg(const boost::property_tree::ptree&) override { return default_pool; }
  CPoolCfgPtr default_pool;

  // ---- OS event reports ----
  CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() override { return loadgauge_cfg; }
  std::string cfg_event_category_text(std::uint32_t category) override {
    return "<cat" + std::to_string(category) + ">";
  }
  CLoadgaugeCfgPtr loadgauge_cfg;

  std::uint32_t version = 0;
  std::wstring lock_path;
  std::uint32_t exit_delay_s = 0;
  bool forced_mode = false;
  bool forced_mode_throws = false;
  int refreshes = 0;
  std::wstring config_dir;
  bool host_a = true;
  bool host_b = false;
  std::wstring mark_path;
  bool mark_on = false;
};

// A utility whose clock is a ManualClock; the rest answers as on Linux.
class FakeUtility : public CUtility {
 public:
  FakeUtility() : clock(std::make_shared<ManualClock>()) {}
  bool util_is_windows() override { return is_windows; }
  bool util_op147() override { return alarm_only; }
  std::string util_wide_to_utf8(const std::wstring& w) override;
  std::wstring util_utf8_to_wide(const std::string& s) override;
  std::shared_ptr<CFileLock> util_make_file_lock() override { return nullptr; }
  std::string util_error_code_text(const boost::system::error_code& ec) override { return ec.message(); }
  std::string util_exit_reason_text(std::uint32_t reason) override { return "reason-" + std::to_string(reason); }
  void util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) override;
  std::shared_ptr<CStopwatch> util_make_stopwatch() override { return nullptr; }
  CBufPtr util_make_buf(std::size_t) override { return nullptr; }
  std::uint64_t util_now() override;
  void util_op92(const std::wstring& path, std::uint64_t size) override;
  bool util_remove_path(const std::wstring& path) override;
  CClockPtr util_clock() override { return clock; }
  void util_set_clock(const CClockPtr&) override {}
  // ---- OS event reports ----
  std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                    std::uint32_t as_root) override;
  // The events logged so far, safe while other threads still log.
  std::vector<LogLine> logged_events();
  std::mutex events_mutex;

  bool is_windows = false;
  bool alarm_only = false;
  std::shared_ptr<ManualClock> clock;
  std::vector<LogLine> events;
};

class FakeLocale : public CLocale {
 public:
  std::string locale_get_text(const std::string& text) override {
    ++calls;
    return prefix + text;
  }
  void locale_op1() override {}
  std::string prefix = "T:";
  std::atomic<int> calls{0};
};

class FakeXlever : public CXlever {
 public:
  void xlever_start(std::uint32_t mode) override { starts.push_back(mode); }
  void xlever_set_status(std::uint32_t item, std::uint32_t status) override {
    statuses.emplace_back(item, status);
  }
  std::vector<std::uint32_t> starts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> statuses;
  // ---- OS event reports ----
  bool xlever_op6() override { return session_hook; }
  bool session_hook = false;
};

class FakePipehand : public CActionsOnIPC {
 public:
  void start() override { ++started; }
  void stop_helpers(std::uint32_t reason) override { stops.push_back(reason); }
  int started = 0;
  std::vector<std::uint32_t> stops;
};

class FakeCrypto : public CCrypto {
 public:
  std::string crypto_hash_text(const std::string& t, std::uint32_t) override { return "h(" + t + ")"; }
  std::string crypto_hash_data(const void*, std::size_t n, std::uint32_t) override {
    return "h(" + std::to_string(n) + ")";
  }
  std::string crypto_hash_alg_name(std::uint32_t) override { return "FAKE"; }
};

// ---- OS event reports ----
class FakeLoadgaugeCfg : public CLoadgaugeCfg {
 public:
  bool loadgauge_cfg_device_events_on() override { return device_events; }
  bool loadgauge_cfg_op7() override { return false; }
  bool loadgauge_cfg_op8() override { return false; }
  bool loadgauge_cfg_session_events_on() override { return session_events; }
  std::atomic<bool> device_events{true};
  std::atomic<bool> session_events{true};
};

class FakeWinchore : public CWinchore {
 public:
  void winchore_op11() override {}
  void winchore_op46(std::uint32_t session_id) override { sessions.push_back(session_id); }
  std::vector<std::uint32_t> sessions;
};

// Publishes a fake (or an inert object) in every holder that the host checks.
void publish_all(const CGlobalClsPtr& registry);

}  // namespace vorn::testing
