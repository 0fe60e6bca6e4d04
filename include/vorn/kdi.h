#pragma once
// The driver link: what other plug-ins use of it (CDrvXControl) and the whole
// link (CKDIBase), which owns the port to the driver and answers its events.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

// 52-byte net rules in the driver's layout.
using CNetItems = std::vector<std::vector<std::uint8_t>>;

class VORN_API CDrvXControl {
 public:
  virtual ~CDrvXControl() = default;
  virtual bool add_monitor_path(bool remove, const std::wstring& path, std::int32_t list) = 0;
  virtual void push_monitor_list(std::uint32_t list) = 0;
  virtual bool clear_monitor_list(std::int32_t list) = 0;
  // set_net_pass_all (slot 3): net rule mode 1, every packet passes; the net lists cleared.
  virtual void set_net_pass_all() = 0;
  virtual void set_net_list_mode(bool blacklist, const CNetItems& items) = 0;
  // set_net_loopback_only (slot 5): net rule mode 3, loopback alone passes; the net lists cleared.
  virtual void set_net_loopback_only() = 0;
  virtual void add_net_items(std::int32_t list, const CNetItems& items) = 0;
};

class VORN_API CKDIBase : public CDrvXControl, public std::enable_shared_from_this<CKDIBase> {
 public:
  virtual std::uint32_t get_driver_version() = 0;
  virtual bool is_ready() = 0;
  virtual bool is_stop_requested() = 0;
  virtual bool stub_false() { return false; }
  // set_no_client_verdict (slot 11): the verdict when no client answers (driver command 6).
  virtual std::uint32_t set_no_client_verdict(bool set, std::uint32_t mode) = 0;
  virtual bool stub_true() { return true; }
  virtual std::string dump_driver_state() = 0;
  virtual std::uint32_t set_client_switch(bool set, std::uint32_t mode) = 0;
  virtual std::uint32_t set_reply_timeout(bool set, std::uint32_t ms) = 0;
  virtual std::uint32_t get_link_kind() { return 7; }
  // set_post_create_switch (slot 17): the post-create switch (driver command 9).
  virtual bool set_post_create_switch(bool set, std::uint8_t on) = 0;
  // set_self_protection (slot 18): the self-protection switches, all off with relax.
  virtual void set_self_protection(std::uint8_t relax) = 0;
  virtual void register_process(std::uint32_t type, std::uint64_t pid) = 0;
  virtual void load_port_redirect_table() = 0;
  // The whole port link; returns when the port is stopped.
  virtual void run_port_thread() = 0;
  virtual void stop() = 0;
  virtual void noop() {}
  // The driver forgets its kept verdicts of read-only opens: of the file at
  // path, or (null) all. Returns once the driver has them gone (or the link
  // is down, when a new link starts with none).
  virtual void drop_kept_verdicts(const std::wstring* /*path*/) {}
  // The driver keeps the verdicts of read-only opens of files just put back
  // (as they stand now). False: not sent (no driver, or the link is down).
  virtual bool keep_restored_reads(const std::vector<std::wstring>& /*paths*/) { return false; }
  // The driver decides listens by the port-defender policies as far as the
  // kernel can see their terms, and reports them all (when the socket-listen
  // line is on; otherwise it checks none).
  virtual void load_listen_rules() {}
  // Whether the path rules of list that this link pushed last, and its
  // client's matching switch, are the ones in force in the driver (another
  // client may have changed them); why says how they differ.
  enum class RulesCheck { unknown, in_force, differ };
  virtual RulesCheck check_rules_in_force(std::uint32_t /*list*/, std::string& /*why*/) {
    return RulesCheck::unknown;
  }
  virtual void on_linux_kernel_data() = 0;
};
using CKDIBasePtr = std::shared_ptr<CKDIBase>;

// The name a redirect verdict sends the driver, as the judgement leaves it in
// a record's auxiliary object: UTF-16 bytes without the terminating NUL.
struct CRedirectName {
  std::vector<std::uint8_t> utf16;
};
