#pragma once
// Interface of the main configuration plug-in.
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "vorn/api.h"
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

  // HDB signing material, PEM files; a relative path lies under the program directory.
  // op26: signing certificate (product.program.hdb_sign.cert); op27: its private key
  // (.key); op28: the key's pass phrase (.key_pass, may be empty; never logged).
  virtual std::wstring cfg_value_26() = 0;
  virtual std::wstring cfg_value_27() = 0;
  virtual std::string cfg_value_28() = 0;
  // The CA certificate(s) that HDB signatures must chain to (.ca).
  virtual std::wstring cfg_get_hdb_sign_ca_path() = 0;
  // Host links (net, ssl): the installation's CA, this host's certificate and
  // key (PEM files), the key's pass phrase (a secret: never logged), the
  // command server's address and port, and the links' timing.
  virtual std::wstring cfg_get_ssl_ca_file() = 0;
  virtual std::wstring cfg_get_ssl_cert_file() = 0;
  virtual std::wstring cfg_get_ssl_key_file() = 0;
  virtual std::string cfg_get_ssl_key_pass() = 0;
  virtual std::string cfg_get_net_server_addr() = 0;
  virtual std::uint16_t cfg_get_net_server_port() = 0;
  virtual std::uint32_t cfg_get_net_reconnect_ms() = 0;
  virtual std::uint32_t cfg_get_net_request_timeout_ms() = 0;
};
