#pragma once
// The port link to the driver: connect, register, answer every event with a
// verdict, and the command messages (paths, switches, version, registration).
// The event and command layouts are the driver's (driver/port_protocol.md).
#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_push.h"
#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/deedbook.h"
#include "vorn/deedhand.h"
#include "vorn/global_cls.h"
#include "vorn/kdi.h"
#include "vorn/language.h"
#include "vorn/log.h"
#include "vorn/taskcrew.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

class CWinDriverInteract : public CKDIBase, public CLanguage {
 public:
  // Gives a record its context and source process (and user) from the event's
  // process id and the whole event message; the process-information cache
  // replaces the plain form.
  using ProcessFiller = std::function<void(const CARPPtr& record, std::uint64_t pid,
                                           const std::uint8_t* message, std::size_t size)>;

  explicit CWinDriverInteract(const CGlobalClsPtr& registry);
  ~CWinDriverInteract() override;

  // ---- port commands (the push half builds and sends them) ----
  bool add_monitor_path(bool remove, const std::wstring& path, std::int32_t list) override {
    return push_->add_monitor_path(remove, path, list);
  }
  // After the paths, the switches: the driver matches nothing of list 1 before.
  void push_monitor_list(std::uint32_t list) override;
  bool clear_monitor_list(std::int32_t list) override { return push_->clear_monitor_list(list); }
  void set_net_pass_all() override { push_->set_net_pass_all(); }
  void set_net_list_mode(bool blacklist, const CNetItems& items) override {
    push_->set_net_list_mode(blacklist, items);
  }
  void set_net_loopback_only() override { push_->set_net_loopback_only(); }
  void add_net_items(std::int32_t list, const CNetItems& items) override {
    push_->add_net_items(list, items);
  }
  std::uint32_t get_driver_version() override { return push_->get_driver_version(); }
  bool is_ready() override { return ready_; }
  bool is_stop_requested() override { return stop_requested_; }
  std::uint32_t set_no_client_verdict(bool set, std::uint32_t mode) override { return push_->set_no_client_verdict(set, mode); }
  std::string dump_driver_state() override { return push_->dump_driver_state(); }
  std::uint32_t set_client_switch(bool set, std::uint32_t mode) override {
    return push_->set_client_switch(set, mode);
  }
  std::uint32_t set_reply_timeout(bool set, std::uint32_t ms) override {
    return push_->set_reply_timeout(set, ms);
  }
  bool set_post_create_switch(bool set, std::uint8_t on) override { return push_->set_post_create_switch(set, on); }
  void set_self_protection(std::uint8_t relax) override { push_->set_self_protection(relax); }
  void register_process(std::uint32_t type, std::uint64_t pid) override {
    push_->register_process(type, pid);
  }
  void load_port_redirect_table() override { push_->load_port_redirect_table(); }
  void load_listen_rules() override { push_->load_listen_rules(); }
  void drop_kept_verdicts(const std::wstring* path) override { push_->drop_kept_verdicts(path); }
  RulesCheck check_rules_in_force(std::uint32_t list, std::string& why) override;
  bool keep_restored_reads(const std::vector<std::wstring>& paths) override {
    return push_->keep_restored_reads(paths);
  }
  void run_port_thread() override;
  void stop() override;
  void on_linux_kernel_data() override;

  // The switches the host's role needs; the driver starts with client-1
  // matching off and nothing else turns it on. Sent at connect and after each
  // push of paths.
  void send_enforcement_switches();

  // ---- event dispatch ----
  CBufPtr kernel_message_callback(const std::uint8_t* message, std::size_t size);
  // Throws on a malformed message or a failed judgement (no reply then).
  CBufPtr handle_kernel_message(const std::uint8_t* message, std::size_t size);
  // Each event of a notice batch in turn, after the batches of its stream
  // numbered before it (waited for a short while); a malformed event is
  // logged and the rest still handled. Throws on a malformed batch.
  void handle_notice_batch(const std::uint8_t* message, std::size_t size);

  std::uint32_t client_type() const { return client_type_; }
  std::uint32_t receive_thread_count() const { return thread_count_; }
  void set_process_filler(ProcessFiller filler) { process_filler_ = std::move(filler); }

 private:
  CPortPtr port();
  // byte16 and word16 (a u32) share the data's first bytes.
  void send_command(std::uint32_t command, std::uint32_t parameter, std::uint8_t byte16, std::uint32_t word16 = 0);
  void version_check();
  void register_system_processes();
  std::uint32_t setting_u32(const std::string& key, std::uint32_t def);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CTunables> tunables_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CWinchore> winchore_;
  CTaskcrewPtr pool_;
  std::uint32_t client_type_ = 1;
  std::uint32_t thread_count_ = 1;
  std::atomic<std::uint8_t> ready_{0};
  std::atomic<std::uint8_t> stop_requested_{0};
  std::mutex port_mutex_;
  CPortPtr port_;
  std::unique_ptr<vorn::kernbridge::CDriverPush> push_;
  ProcessFiller process_filler_;
  // Notice batches of one stream are handled in their order: the port hands
  // frames to several threads, and a removal's report must not overtake
  // what came before it.
  struct StreamOrder {
    std::mutex mutex;
    std::condition_variable cv;
    // The batch due next; unset until the first batch of the connection.
    std::optional<std::uint64_t> next;
  };
  std::array<StreamOrder, 3> stream_order_;
};
