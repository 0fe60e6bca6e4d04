#pragma once
// Interface of the policy plug-in.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

class CBuf;
class CARP;
class CMonitorPLC;

class VORN_API CPolicy {
 public:
  virtual ~CPolicy() = default;
  // May throw.
  virtual void policy_refresh() = 0;

  // ---- statistics record ----
  // op8: the policy figures of a statistics record (an empty buffer when the
  // plug-in keeps none); kind 1 is the cloud log's record.
  virtual void policy_stats_figures(std::shared_ptr<CBuf>& out, std::uint32_t kind) = 0;
  // --- watcher of missing monitor objects
  // The policies whose monitored directories have appeared.
  virtual void policy_dirs_appeared(const std::vector<std::string>& names) = 0;
  // --- judging of operation records
  // The monitor policy whose directory holds the record's object (or, for a
  // rename into a directory, its new path); none when no policy does.
  virtual std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>& record) = 0;
  // op9: the drive or mount point at path carries a guarded directory.
  virtual bool policy_guards_volume(const std::wstring& path) = 0;
  // --- host commands: after the extended configuration was reloaded
  // op1: refreshes every policy (the running ones that the reload replaced
  // stop, the new ones start).
  virtual void policy_refresh_all() = 0;
  // The same for the named policies only.
  virtual void policy_refresh_named(const std::vector<std::string>& names) = 0;
};
