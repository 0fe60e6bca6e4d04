#pragma once
// Interface of the main configuration plug-in.
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "vorn/api.h"
#include "vorn/loadgauge.h"
#include "vorn/pool_cfg.h"

class VORN_API CCfg {
 public:
  virtual ~CCfg() = default;
  // Store flag 1 stores value for the component and returns it; 0 reads (0 until stored).
  virtual std::uint32_t cfg_component_version(std::uint32_t component, std::uint32_t store,
                                              std::uint32_t value) = 0;
  virtual std::wstring cfg_get_instance_lock_path() = 0;
  virtual void cfg_op16() = 0;
  virtual std::uint32_t cfg_get_exit_delay_s() = 0;
  virtual bool cfg_is_forced_mode() = 0;
  // op21: read the main configuration again.
  virtual void cfg_refresh() = 0;
  virtual std::wstring cfg_get_config_dir() = 0;
  // The host roles this installation plays (fixed for the life of the process).
  virtual bool cfg_is_host_a() = 0;
  virtual bool cfg_is_host_b() = 0;
  // A text setting by dotted key under "product", with a default.
  virtual std::string cfg_get_text(const std::string& key, const std::string& def) = 0;
  // op133: path of the illegal-exit mark file; op134: the illegal-exit check is on.
  virtual std::wstring cfg_value_133() = 0;
  virtual bool cfg_value_134() = 0;
  // slot 107: the shared, mutable default pool settings.
  virtual CPoolCfgPtr cfg_get_default_pool_cfg() = 0;
  // Pool settings from a sub-tree (name, max_threads, thread_timeout_ms,
  // max_queue, queue_timeout_ms); absent keys take the default's values.
  virtual CPoolCfgPtr cfg_make_pool_cfg(const boost::property_tree::ptree& subtree) = 0;

  // ---- OS event reports ----
  // op216: the resource-monitor settings (may be empty).
  virtual CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() = 0;
  // op217: the text put in front of the events of a category.
  virtual std::string cfg_event_category_text(std::uint32_t category) = 0;
};
