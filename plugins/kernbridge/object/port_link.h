#pragma once
// One driver port link: connects to the driver's port as client 1 or 2,
// checks the version, hands each event message to the dispatch and serves
// the commands of the driver push until it is stopped or the port is lost.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "driver_push.h"
#include "kernbridge_object.h"
#include "vorn/winchore.h"

namespace vorn::kernbridge {

class CPortLink : public CDriverLink, public std::enable_shared_from_this<CPortLink> {
 public:
  struct Env {
    std::shared_ptr<CLog> log;
    std::uint32_t client_type = 1;
    std::uint32_t threads = 1;
    // winchore_connect_port.
    std::function<CPortPtr(const std::string&, const CBufPtr&, std::uint32_t, CPortCallback, std::uint32_t)>
        connect;
    // The kernel-event dispatch: the reply to one event message (null: none).
    std::function<CBufPtr(const std::uint8_t*, std::size_t)> dispatch;
    std::function<CBufPtr()> redirect_table;
    std::function<SelfProtection()> self_protection;
    std::function<std::string(const std::string&)> translate;
    // Runs after the version check (the switches the host's role needs).
    std::function<void(CDriverPush&)> after_connect;
    bool is_windows = false;
  };
  explicit CPortLink(Env env);

  bool is_ready() override { return ready_ && !stop_requested_; }
  void run_port_thread() override;
  void stop() override;
  bool add_monitor_path(bool remove, const std::wstring& path, std::int32_t list) override {
    return push_->add_monitor_path(remove, path, list);
  }
  void push_monitor_list(std::uint32_t list) override { push_->push_monitor_list(list); }
  bool clear_monitor_list(std::int32_t list) override { return push_->clear_monitor_list(list); }
  std::string dump_driver_state() override { return push_->dump_driver_state(); }
  void load_port_redirect_table() override { push_->load_port_redirect_table(); }
  std::uint32_t receive_thread_count() override { return env_.threads; }
  CDriverPush& push() { return *push_; }

 private:
  CPortPtr port();
  Env env_;
  std::unique_ptr<CDriverPush> push_;
  std::mutex port_mutex_;
  CPortPtr port_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace vorn::kernbridge
