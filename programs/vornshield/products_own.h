#pragma once
// Whether a process is the product's own: this daemon, a client of the
// driver's port, or a process a client started (restores, syncs, backups,
// mounts), however deep. The product's own is exempt from its own refusals.
#include <signal.h>

#include <filesystem>
#include <vector>

namespace vorn::drv {
class CDriverCore;
class CFilterDriver;
}  // namespace vorn::drv

namespace vorn::shield {

// pid's ancestry is read from /proc now (a process whose parent has ended
// belongs to init, and so no longer to the product).
bool is_products_own(const drv::CDriverCore& core, int pid);
// The same for an ancestry already known: the process first, then its
// parent, its parent's parent and so on.
bool is_products_own(const drv::CDriverCore& core, const std::vector<int>& ancestry);

// Whether a stop signal ends the daemon, as the driver's unload guard has it:
// one from the product's own processes (a client's, or one an installation
// program in program_dir started: vornservice, the upgrade's driver step), from
// the kernel, or with the guard off or no client there, does; any other is
// asked of client 1, then of client 2 when client 1 gives no answer, as the
// unload query, and a refusal keeps the daemon running. Waits for the answers.
bool stop_allowed(drv::CFilterDriver& driver, const siginfo_t& info,
                  const std::filesystem::path& program_dir);

}  // namespace vorn::shield
