#include "fanotify_backend.h"

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "products_own.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;

CFanotifyBackend::CFanotifyBackend(CFilterDriver& driver, Logger log, FanotifyOptions options)
    : driver_(driver), log_(std::move(log)), options_(std::move(options)), kept_(options_.kept_verdicts) {}

bool CFanotifyBackend::products_own(int pid) {
  // The product's processes and what they launch (restores, syncs, backups),
  // by the ancestry kept while the process connector tells of every exit.
  return is_products_own(driver_.core(), facts_.ancestry(pid));
}

bool CFanotifyBackend::start() {
  // Events name files by their real paths.
  if (!options_.registry_dir.empty()) {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(options_.registry_dir, ec);
    if (!ec) options_.registry_dir = real.string();
  }
  // Opens alone are held: content events (pre-content or access) would hold
  // every read of a protected file as well.
  const int fd =
      fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE,
                    O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    log_(std::string("fanotify unavailable (") + std::strerror(errno) +
         "): observation only, no live refusal.");
    return false;
  }
  held_fd_ = fd;
  kept_.quiet_through(held_fd_);
  log_(
      "fanotify backend enforcing: write-type opens under rule list 1 are decided live; reads are not held.");
  // Each file's own handle too: a change through a name outside the marked
  // directories (a hard link) is named by the file's mark alone.
  const unsigned notify_flags =
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_TID;
  notify_fd_ = fanotify_init(notify_flags | FAN_REPORT_FID, O_RDONLY | O_LARGEFILE);
  const bool fids = notify_fd_ >= 0;
  if (notify_fd_ < 0) notify_fd_ = fanotify_init(notify_flags, O_RDONLY | O_LARGEFILE);
  if (notify_fd_ < 0) {
    log_(std::string("fanotify notification group unavailable (") + std::strerror(errno) +
         "): renames, deletions and attribute changes are left to the engine's checks.");
  } else {
    log_(
        "Changes no open is held for (a truncate by path, a write through a descriptor opened before) are "
        "seen as they happen and told at once.");
  }
  std::string table = "Failure actions:";
  for (const FailureRow& row : kFailureTable)
    if (row.setting)
      table += std::string(" ") + row.option + "=" + fail_action_name(options_.failure.*row.setting);
  log_(table + " (no-client: the driver's no-client verdict).");

  auto own = [this](int pid) { return products_own(pid); };
  marks_ = std::make_unique<CFileMarks>(driver_, log_, CFileMarks::Groups{held_fd_, notify_fd_, fids},
                                        CFileMarks::Options{options_.rewalk_interval, options_.registry_dir,
                                                            options_.mark_budget, options_.marks_state_file,
                                                            options_.marks_limit_file, options_.marks_sysctl_file},
                                        [this](const std::vector<GuardedRoot>& roots) {
                                          if (observer_) observer_->guarded().set_roots(roots);
                                        });
  observer_ = std::make_unique<CChangeObserver>(
      driver_, log_, notify_fd_, CChangeObserver::Options{options_.report_workers, options_.registry_dir},
      *marks_, kept_, facts_, own);
  pool_ = std::make_unique<CPermissionPool>(
      driver_, log_, held_fd_, static_cast<const PoolOptions&>(options_), *marks_, kept_, facts_, own);
  if (!pool_->start()) {
    pool_.reset();
    observer_.reset();
    marks_.reset();
    ::close(held_fd_);
    held_fd_ = -1;
    return false;
  }
  driver_.core().set_rules_hook([this] { marks_->poke(false); });
  driver_.core().set_kept_hook([this](const std::u16string* name) { drop_kept(name); });
  driver_.core().set_restored_hook([this](const std::u16string& name) { keep_restored(name); });
  observer_->start();
  marks_->start();
  return true;
}

void CFanotifyBackend::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (held_fd_ < 0) return;
  driver_.core().set_rules_hook(nullptr);
  driver_.core().set_kept_hook(nullptr);
  driver_.core().set_restored_hook(nullptr);
  // The threads that read the protected trees themselves (the marking walk,
  // the guarded trees' keeper) end first: their opens are held like any
  // other, and answered by the pool.
  if (marks_) marks_->stop();
  if (observer_) observer_->stop_keeper();
  if (pool_) pool_->stop();
  if (observer_) observer_->stop();
  for (int* fd : {&held_fd_, &notify_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CFanotifyBackend::drop_kept(const std::u16string* name) {
  if (!name) return kept_.drop_all();
  struct stat st {};
  const std::string path = vorn::to_utf8(winsys::from_u16(*name));
  kept_.drop_one(::stat(path.c_str(), &st) == 0 ? std::optional<Inode>(inode_of(st)) : std::nullopt);
}

void CFanotifyBackend::keep_restored(const std::u16string& name) {
  if (!kept_.enabled()) return;
  const std::uint64_t generation = kept_.generation();
  struct stat st {};
  const std::string path = vorn::to_utf8(winsys::from_u16(name));
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  kept_.keep_restored(inode_of(st), identity_of(st), generation);
}

}  // namespace vorn::shield
