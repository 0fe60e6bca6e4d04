#pragma once
// Whether a process is the product's own: this daemon, a client of the
// driver's port, or a process a client started (restores, syncs, backups,
// mounts), however deep. The product's own is exempt from its own refusals.
#include <vector>

namespace vorn::drv {
class CDriverCore;
}  // namespace vorn::drv

namespace vorn::shield {

// pid's ancestry is read from /proc now (a process whose parent has ended
// belongs to init, and so no longer to the product).
bool is_products_own(const drv::CDriverCore& core, int pid);
// The same for an ancestry already known: the process first, then its
// parent, its parent's parent and so on.
bool is_products_own(const drv::CDriverCore& core, const std::vector<int>& ancestry);

}  // namespace vorn::shield
