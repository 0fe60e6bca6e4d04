#pragma once
// Interface of the levelled log plug-in.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class CNetLink;

class VORN_API CLog {
 public:
  virtual ~CLog() = default;
  virtual void log_debug(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_info(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_notice(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_warning(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_error(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_critical(std::uint32_t log_id, const std::string& text) = 0;
  virtual void log_fatal(std::uint32_t log_id, const std::string& text) = 0;
  // Level numbers as syslog: 0 emergency .. 7 debug.
  virtual void log_at(std::uint32_t level, std::uint32_t log_id, const std::string& text) = 0;
  // Whether a line of this level would be written now: a caller skips
  // building a costly line nobody reads.
  virtual bool log_wants(std::uint32_t /*level*/) { return true; }
  // op8: called once after the configuration started; nothing to prepare here.
  virtual void log_start() = 0;
  // op17: the log is ready to take lines.
  virtual bool log_is_ready() = 0;
  // The console and the cloud can force every level to be written.
  virtual void log_force_all_levels(bool on) = 0;

  // ---- run mode and statistics ----
  // Keeps the link to the cloud log centre (on: the link is to be used).
  virtual void log_set_cloud_link(const std::shared_ptr<CNetLink>& link, bool on) = 0;
  // op16: kind 1, the number of lines written since the start.
  virtual std::uint64_t log_counter(std::uint32_t kind) = 0;

  // ---- helper messages
  // One event of the OS event logs (kind: 46 System, 47 Security, 48
  // Application, the others of the event monitor), its text "~time~text";
  // important marks an event the monitor flagged. The other two switches
  // are for the cloud copy and are on.
  virtual void log_os_event(std::uint32_t kind, const std::string& text, bool to_cloud, bool important,
                            bool with_header) = 0;
};
