#pragma once
// masterwatch: starts the master's program again whenever the link to the
// master drops, and every 60 seconds until a master connects (sooner when the
// master's program no longer runs: it died before it linked; then the cause,
// where it is known, such as a state directory with no room, is told in
// masterwatch's log and vorn.log, and the master is started again as soon as
// the cause is gone). It starts only
// the program it was told of when it started (--master, by default the
// service program beside it); a master info message (4121) naming another
// program is refused.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "helper_kernel.h"

namespace vorn::masterwatch {

class CProcessMonitor : public vorn::helper::CHelperKernel {
 public:
  CProcessMonitor();
  static vorn::helper::HelperProfile profile();

  void on_master_info(const CBufPtr& payload);
  void relaunch_master();
  // The argument list for a master program: "start_svc" for the service
  // program (a file name ending in "_svc"), then "--d" without updates.
  static std::vector<std::string> master_arguments(const std::string& path, bool no_update);
  // Whether any process runs the program at path (its file replaced since included).
  static bool master_program_runs(const std::string& path);
  // Why the master cannot start now (its state directory full, say); empty: not known.
  static std::string master_start_blocker();

 protected:
  void add_options(boost::program_options::options_description& desc) override;
  void apply_options(const boost::program_options::variables_map& vm) override;
  void after_disconnect_line() override;
  void on_message(std::uint32_t code, const CBufPtr& payload) override;

 private:
  std::string allowed_master_;
  std::mutex relaunch_mutex_;
  std::string master_path_;
  bool no_update_ = false;
  std::atomic<unsigned> relaunch_loop_{0};
  // Masters started that ended before they linked, since one last linked.
  std::atomic<unsigned> died_unlinked_{0};
  // Told to the operator: here, in vorn.log (the master's log, which it
  // cannot write while it is down), else on standard error.
  void tell_operator(const char* level, const std::string& text);
  // A master that ends before it links, told at its start, at most once a
  // minute while it lasts (with how many ended since), and when its cause
  // is gone. Guarded by relaunch_mutex_'s holder: the relaunch loop alone.
  void tell_death(const std::string& cause);
  void tell_linked();
  // The cause told is gone (told so): the master is started again at once.
  bool cause_gone();
  std::optional<std::chrono::steady_clock::time_point> off_since_;
  std::string cause_;
  std::optional<std::chrono::steady_clock::time_point> death_told_;
  unsigned deaths_untold_ = 0;
  std::mutex tell_mutex_;
};

}  // namespace vorn::masterwatch
