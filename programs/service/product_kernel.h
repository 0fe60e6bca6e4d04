#pragma once
// The service kernel of vorn_svc: runs main on a host thread for the life of
// the product, turns the operating system's notifications into OS events
// (held in a bounded queue until the product can record them), and asks the
// product to exit when the operating system shuts down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/global_cls.h"
#include "vorn/utility.h"

namespace winsys {
struct DEV_BROADCAST;
struct WTSSESSION_NOTIFICATION;
}  // namespace winsys

struct OsEvent {
  std::uint32_t kind;
  std::string text;
  std::uint32_t level;
};

class CProductKernel : public std::enable_shared_from_this<CProductKernel> {
 public:
  using MainLoader = std::function<void(const std::wstring& program_path, CGlobalClsPtr* registry)>;
  static constexpr std::size_t kMaxQueuedEvents = 1000;

  // The running program's own path; throws "[WM]GMFN,Error=<n>\n" when it cannot be read.
  CProductKernel();
  // clock serves the waits until the product publishes its own; loader stands for load_main.
  CProductKernel(std::wstring program_path, CClockPtr clock, MainLoader loader);

  // ---- service life ----
  void start_kernel_threads();
  void run_main_thread();
  void stop_product();
  void on_refresh_control();
  // Control 5: the OS event, then the exit with the shutdown flag.
  void on_shutdown_control();
  // A stop of the service alone (a SIGTERM outside the system's shutdown):
  // said with its sender, then the exit without the shutdown flag.
  void on_stop_control(const std::string& sender);
  bool exit_requested() const { return exit_requested_.load(); }
  bool init_returned() const { return init_returned_.load(); }
  // The product returned from init without ever handing its registry over:
  // it did not start (a fatal error, logged where the product logs).
  bool start_failed() const { return init_returned_.load() && !registry(); }
  bool os_shutting_down() const { return os_shutting_down_.load(); }
  // Waits at most d for the exit flag (ending early when it is set).
  bool wait_exit_requested(std::chrono::milliseconds d);
  // The published registry, empty until main's init has stored it.
  CGlobalClsPtr registry() const;
  CGlobalClsPtr* registry_holder() { return &registry_; }
  const std::wstring& program_path() const { return program_path_; }

  // ---- OS events ----
  bool is_host_ready();
  std::string translate_text(const std::string& english);
  void report_os_event(std::uint32_t kind, const std::string& text, std::uint32_t level);
  void flush_os_events();
  void dispatch_queued_os_events();
  bool is_event_category_on(std::uint32_t category);
  std::string event_category_text(std::uint32_t category);
  std::string device_event_text(std::uint32_t event_type, const winsys::DEV_BROADCAST* broadcast,
                                bool& is_arrival);
  std::string session_event_text(std::uint32_t event_type,
                                 const winsys::WTSSESSION_NOTIFICATION* notification, bool& important);
  std::string drive_names_text(std::uint32_t unit_mask);
  std::string session_info_text(std::uint32_t session, std::uint32_t info_class);
  bool read_rdp_port(const std::wstring& key_path, std::uint32_t& port);
  std::vector<std::uint8_t> get_tcp_table(bool ipv6);
  std::vector<std::string> rdp_client_addresses(std::uint32_t port);
  bool is_session_hook_on();
  void notify_session_user(std::uint32_t session, const std::string& text);
  // Controls 11, 13 and 14.
  void on_device_event(std::uint32_t event_type, const void* data);
  void on_power_event(std::uint32_t event_type);
  void on_session_change(std::uint32_t event_type, const void* data);

  std::vector<OsEvent> queued_os_events();

 private:
  CClockPtr clock();
  void set_flags_and_wake(bool init_returned, bool os_shutting_down);

  CGlobalClsPtr registry_;
  std::wstring program_path_;
  std::mutex mutex_;
  std::deque<OsEvent> os_events_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> init_returned_{false};
  std::atomic<bool> main_started_{false};
  std::atomic<bool> os_shutting_down_{false};

  CClockPtr fallback_clock_;
  MainLoader loader_;
  // Wakes the waits on the flags as soon as one changes.
  std::mutex flags_mutex_;
  std::condition_variable flags_changed_;
};

// Debugger output of the kernel's own failures: "VORN_SVC -> An Exception Occoured at: <tag>".
void debug_exception_at(const char* tag);
