#pragma once
// The driver's network side on Linux: whenever the net state of the driver
// changes, the product's nftables table is made to match it (rule mode, net
// lists, port redirection) and the listen checks get the client's rules;
// each listen the checks report is asked of a client through the driver's
// listen worker, and an answer to a listen the rules left undecided is kept
// for the next one.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "driver/filter_driver.h"
#include "listen_checks.h"
#include "net_table.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

struct NetShieldOptions {
  // The network namespace the table goes into (a namespace file); empty:
  // the daemon's own.
  std::filesystem::path net_namespace;
  // The cgroup-v2 directory the listen checks are attached to; empty: the
  // root of the hierarchy.
  std::filesystem::path listen_cgroup;
  // The table's name in the inet family: one per installation.
  std::string table_name = "vornshield";
};

class CNetShield {
 public:
  using LogFn = std::function<void(const std::string&)>;
  CNetShield(drv::CFilterDriver& driver, LogFn log, NetShieldOptions options);
  ~CNetShield();
  CNetShield(const CNetShield&) = delete;
  CNetShield& operator=(const CNetShield&) = delete;

  // Follows the driver from now on; a table an earlier run left goes.
  void start();
  // Makes the table and the checks match the driver's state now.
  void refresh();
  // Stops following the driver, removes the table, detaches the checks.
  void stop();

  const NetShieldOptions& options() const { return options_; }
  CNetTable& table() { return *table_; }

 private:
  void refresh_table();
  void refresh_listens();
  void report(const listen_report& r);

  drv::CFilterDriver& driver_;
  LogFn log_;
  NetShieldOptions options_;
  std::unique_ptr<CNetTable> table_;
  // Shared with the answers of the listen worker, which may come after a stop.
  std::shared_ptr<CListenChecks> listens_;
  std::string applied_;  // the last script that ran
  std::shared_ptr<const drv::ListenRules> listen_rules_;
  std::array<std::uint64_t, 2> clients_{};
  bool listens_active_ = false;
  std::string listen_error_;  // the last reason the checks could not start
  std::atomic<std::uint64_t> reports_dropped_{0};
  vorn::Mutex drop_mutex_;
  std::chrono::steady_clock::time_point last_drop_line_ VORN_GUARDED_BY(drop_mutex_){};
  bool started_ = false, stopped_ = false;
};

}  // namespace vorn::shield
