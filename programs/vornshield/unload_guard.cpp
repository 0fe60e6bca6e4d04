#include "unload_guard.h"

#include "driver/driver_core.h"
#include "driver/filter_driver.h"
#include "driver/port_codec.h"
#include "proc_events.h"
#include "process_facts.h"
#include "products_own.h"

namespace vorn::shield {

namespace {
// Whether pid or a process that started it runs a program of dir.
bool started_from(int pid, const std::filesystem::path& dir) {
  std::error_code ec;
  const auto real_dir = std::filesystem::weakly_canonical(dir, ec);
  for (int p = pid, depth = 0; p > 1 && depth < kMostAncestors; p = process_parent(p), ++depth) {
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && (exe.parent_path() == dir || exe.parent_path() == real_dir)) return true;
  }
  return false;
}
}  // namespace

bool stop_allowed(drv::CFilterDriver& driver, const siginfo_t& info,
                  const std::filesystem::path& program_dir) {
  drv::CDriverCore& core = driver.core();
  // A signal of the kernel's (a terminal's Ctrl-C) names no sender.
  if (info.si_code != SI_USER && info.si_code != SI_QUEUE && info.si_code != SI_TKILL) return true;
  if (!core.switches().unload_guard || !core.any_client_present()) return true;
  if (info.si_pid > 0 && (is_products_own(core, info.si_pid) || started_from(info.si_pid, program_dir)))
    return true;
  return driver.guards().ask_clients(drv::DRV_EVT_UNLOAD_QUERY, {}, 0,
                                     static_cast<std::uint64_t>(info.si_pid));
}

}  // namespace vorn::shield
