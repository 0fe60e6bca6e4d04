#pragma once
// The base of every object of the net data redirector: the registry, the
// program's native log, the utility interface and the plain log line.
#include <memory>
#include <string>

#include "vorn/global_cls.h"

class CNativeLog;
class CUtility;
class CNetDataCfgItem;

// Switch files are empty markers in the program directory.
constexpr const char* kSwitchLogConsole = "tunnelrun_log_console";
constexpr const char* kSwitchDumpRedirectData = "tunnelrun_dump_rdr_data";
constexpr const char* kSwitchLogRedirect = "tunnelrun_log_rdr";
constexpr const char* kSwitchLogHeartBeat = "tunnelrun_log_test_conn";

// True when the switch file name exists in the registry's program directory
// as anything; a path whose status cannot be read counts as absent.
bool switch_file_present(const CGlobalClsPtr& registry, const std::string& name);

class CNetDataBase {
 public:
  // An empty base: log lines go to standard output only.
  CNetDataBase() = default;
  // Throws std::runtime_error "Bad global init!", "Bad ntv log init!" or
  // "Bad util init!" when the registry or a holder is missing.
  explicit CNetDataBase(const CGlobalClsPtr& registry) { build_base(registry); }

  // One line to standard output (after the time when the console switch is
  // on) and to the native log. Takes no lock of its own.
  void log_line(const std::string& text) const;
  // "[Server-TUNNELRUN]: [name]=..." or "[Client-TUNNELRUN]: ..." with the
  // item's settings when verbose, then " [info]=" and the text. Nothing for
  // an empty item; the pass phrase is never written.
  void log_item(const std::shared_ptr<CNetDataCfgItem>& item, const std::string& info, bool verbose) const;

 protected:
  // Fills the base from the registry (the program frame builds its engine's
  // base late, once the plug-ins are loaded).
  void build_base(const CGlobalClsPtr& registry);

 private:
  CGlobalClsPtr base_registry_;
  std::shared_ptr<CNativeLog> native_log_;
  std::shared_ptr<CUtility> base_utility_;
  bool console_time_ = false;
};
