#pragma once
// masterwatch: starts the master's program again whenever the link to the
// master drops, and every 60 seconds until a master connects (sooner when the
// master's program no longer runs: it died before it linked). It starts only
// the program it was told of when it started (--master, by default the
// service program beside it); a master info message (4121) naming another
// program is refused.
#include <atomic>
#include <mutex>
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
};

}  // namespace vorn::masterwatch
