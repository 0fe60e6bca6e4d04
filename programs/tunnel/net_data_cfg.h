#pragma once
// tunnelrun.xml: the redirect items of the server and client sections, each
// with the IPC settings of its two link ends.
#include <algorithm>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net_data_base.h"

class CCrypto;

// The IPC settings of one link end.
class CNetDataIPCCfg {
 public:
  virtual ~CNetDataIPCCfg() = default;
  // Framed (the link protocol) rather than bare bytes.
  virtual bool active() const = 0;
  // The pass phrase a client end sends and a server end expects.
  virtual const std::string magic_words() const = 0;
  // Framed traffic encrypted by the ipc plug-in (keyed by the pass phrase).
  virtual bool encrypt_comm() const = 0;
};
using CNetDataIPCCfgPtr = std::shared_ptr<CNetDataIPCCfg>;

class CNetDataIPCCfgImpl : public CNetDataIPCCfg {
 public:
  bool active() const override { return active_; }
  const std::string magic_words() const override { return magic_words_; }
  bool encrypt_comm() const override { return encrypt_comm_; }

  bool active_ = false;
  // No pass phrase ships with the program: a framed end must be given one.
  std::string magic_words_;
  // Framed ends are encrypted unless the file turns it off.
  bool encrypt_comm_ = true;
};

class CNetDataCfgItem {
 public:
  virtual ~CNetDataCfgItem() = default;
  virtual bool is_client() const = 0;
  virtual bool is_server() const = 0;
  virtual const std::string name() const = 0;
  virtual CNetDataIPCCfgPtr server_front_ipc() const = 0;
  virtual const std::string front_bind_ip() const = 0;
  virtual std::uint16_t front_bind_port() const = 0;
  virtual CNetDataIPCCfgPtr server_back_ipc() const = 0;
  virtual const std::string back_bind_ip() const = 0;
  virtual std::uint16_t back_bind_port() const = 0;
  virtual CNetDataIPCCfgPtr client_front_ipc() const = 0;
  virtual const std::string front_ip() const = 0;
  virtual std::uint16_t front_port() const = 0;
  virtual CNetDataIPCCfgPtr client_back_ipc() const = 0;
  virtual const std::string back_ip() const = 0;
  virtual std::uint16_t back_port() const = 0;
};
using CNetDataCfgItemPtr = std::shared_ptr<CNetDataCfgItem>;
using CNetDataCfgItemList = std::vector<CNetDataCfgItemPtr>;

class CNetDataCfgItemImpl : public CNetDataCfgItem {
 public:
  CNetDataCfgItemImpl();
  bool is_client() const override { return is_client_; }
  bool is_server() const override { return !is_client_; }
  const std::string name() const override { return name_; }
  CNetDataIPCCfgPtr server_front_ipc() const override { return server_front_ipc_; }
  const std::string front_bind_ip() const override { return front_bind_ip_; }
  std::uint16_t front_bind_port() const override { return front_bind_port_; }
  CNetDataIPCCfgPtr server_back_ipc() const override { return server_back_ipc_; }
  const std::string back_bind_ip() const override { return back_bind_ip_; }
  std::uint16_t back_bind_port() const override { return back_bind_port_; }
  CNetDataIPCCfgPtr client_front_ipc() const override { return client_front_ipc_; }
  const std::string front_ip() const override { return front_ip_; }
  std::uint16_t front_port() const override { return front_port_; }
  CNetDataIPCCfgPtr client_back_ipc() const override { return client_back_ipc_; }
  const std::string back_ip() const override { return back_ip_; }
  std::uint16_t back_port() const override { return back_port_; }

  bool is_client_ = false;
  std::string name_;
  CNetDataIPCCfgPtr server_front_ipc_;
  std::string front_bind_ip_ = "0.0.0.0";
  std::uint16_t front_bind_port_ = 44313;
  CNetDataIPCCfgPtr server_back_ipc_;
  std::string back_bind_ip_ = "0.0.0.0";
  std::uint16_t back_bind_port_ = 44314;
  CNetDataIPCCfgPtr client_front_ipc_;
  std::string front_ip_;
  std::uint16_t front_port_ = 44313;
  CNetDataIPCCfgPtr client_back_ipc_;
  std::string back_ip_ = "127.0.0.1";
  std::uint16_t back_port_ = 44300;
};

// The numbers of the file: an unsigned decimal after optional leading
// blanks, read up to the first non-digit. Throws std::invalid_argument
// "invalid stoul argument" when no digit leads and std::out_of_range
// "stoul argument out of range" beyond 32 bits.
std::uint32_t read_cfg_number(const std::string& text);

// What each item lets connections it does not know yet hold
// (product.net_data_redirect.limits; docs/configuration.md).
struct CNetDataLimits {
  // A server item: user connections at once on its back-end; a client item:
  // connections it opens at once to its program and to the server on request.
  std::uint32_t max_users = 256;
  // A server item: of those, from one remote address (0: three quarters of
  // max_users, at least 1: a quarter stays for other addresses).
  std::uint32_t max_users_per_address = 0;
  // A server item: seconds a user's connection may pass no byte either way
  // before it (and the connection paired with it) is closed.
  std::uint32_t idle_timeout_s = 600;
  // A server item: front-end connections in their TLS handshake, and as many
  // again that have connected but not logged in; a client item: front-end
  // connections waiting for their connection to the served program.
  std::uint32_t max_handshakes = 64;
  // Seconds a front-end connection may take to log in before it is dropped.
  std::uint32_t login_timeout_s = 5;
  // max_users_per_address as it applies.
  std::uint32_t users_per_address() const {
    return max_users_per_address ? max_users_per_address
                                 : std::max<std::uint32_t>(max_users - max_users / 4, 1);
  }
};

class CNetDataCfg : public CNetDataBase {
 public:
  CNetDataCfg(const CGlobalClsPtr& registry, const std::wstring& path);
  // Reads the file; throws std::runtime_error with the failure line when the
  // file as a whole cannot be used. Bad items are logged and dropped.
  void load();
  std::shared_ptr<CNetDataCfgItemList> server_items() const { return server_items_; }
  std::shared_ptr<CNetDataCfgItemList> client_items() const { return client_items_; }
  const CNetDataLimits& limits() const { return limits_; }

  void parse_items(const boost::property_tree::ptree& group, bool is_client);
  CNetDataIPCCfgPtr parse_ipc(const boost::property_tree::ptree& element);
  void add_item(const CNetDataCfgItemPtr& item, CNetDataCfgItemList& list);

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::wstring path_;
  std::shared_ptr<CNetDataCfgItemList> server_items_;
  std::shared_ptr<CNetDataCfgItemList> client_items_;
  CNetDataLimits limits_;
};
