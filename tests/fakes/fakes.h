#pragma once
// Fakes of the registry's interfaces: record what they are asked, answer what
// a test sets. publish_all fills every holder the host checks.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/pipehand.h"
#include "vorn/utility.h"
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

  // --- timed tasks
  std::uint32_t cfg_status_report_period_s() override { return status_report_period_s; }
  std::uint32_t status_report_period_s = 0;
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
  std::shared_ptr<CStopwatch> util_make_stopwatch() override;
  CBufPtr util_make_buf(std::size_t) override { return nullptr; }
  std::uint64_t util_now() override;
  void util_op92(const std::wstring& path, std::uint64_t size) override;
  bool util_remove_path(const std::wstring& path) override;
  CClockPtr util_clock() override { return clock; }
  void util_set_clock(const CClockPtr&) override {}

  bool is_windows = false;
  bool alarm_only = false;
  std::shared_ptr<ManualClock> clock;
  std::vector<LogLine> events;

  // --- time of day, zone, timed work and status texts: the zone is set by
  // the test, timers run on a real I/O runner driven by the ManualClock.
  std::uint64_t util_day_start(std::uint64_t epoch_s) override;
  std::int32_t util_zone_offset_s() override { return zone_offset_s; }
  std::int32_t util_dst_offset_s() override { return dst_offset_s; }
  bool util_is_dst() override { return is_dst; }
  std::string util_time_text(std::uint64_t epoch_s) override { return "@" + std::to_string(epoch_s); }
  CIoRunnerPtr util_make_io_runner(std::uint32_t concurrency) override;
  void util_cancel_timer(const CIoTimerPtr& timer) override;
  std::string util_process_uptime_text() override { return "process-uptime"; }
  std::string util_os_uptime_text() override { return "os-uptime"; }
  std::string util_size_text(std::uint64_t bytes) override { return std::to_string(bytes) + " bytes"; }
  // Copies of the events whose text contains the fragment; safe while other threads log.
  std::vector<LogLine> events_with(const std::string& fragment);

  std::atomic<std::int32_t> zone_offset_s{0};
  std::atomic<std::int32_t> dst_offset_s{3600};
  std::atomic<bool> is_dst{false};
  std::mutex events_mutex;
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

// Publishes a fake (or an inert object) in every holder that the host checks.
void publish_all(const CGlobalClsPtr& registry);

// Polls pred (every millisecond of real time) until it holds or the limit
// has passed; for waiting on other threads' progress, never on time.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Advances the clock to 1 ms short of `ahead`, where count must not have
// moved, then onto it, after which count must grow by one.
::testing::AssertionResult advance_through(ManualClock& clock, std::chrono::milliseconds ahead,
                                           const std::function<std::size_t()>& count);

}  // namespace vorn::testing
