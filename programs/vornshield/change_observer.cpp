#include "change_observer.h"

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

#include "thread_guard.h"
#include "vorn/proc_file.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
// Reports waiting to be told before the reader waits (the kernel's queue then holds the rest).
constexpr std::size_t kReportsWaiting = 1024;
}  // namespace

CChangeObserver::CChangeObserver(CFilterDriver& driver, Logger log, int notify_fd, Options options,
                                 CFileMarks& marks, CKeptVerdicts& kept, CProcessFacts& facts,
                                 OwnCheck products_own)
    : driver_(driver),
      log_(std::move(log)),
      notify_fd_(notify_fd),
      options_(std::move(options)),
      marks_(marks),
      kept_(kept),
      facts_(facts),
      products_own_(std::move(products_own)),
      keeper_(driver_, log_, options_.registry_dir, facts_, products_own_),
      writers_(kept_, log_, products_own_,
               [this](int pid, const std::string& path) { tell_modified(pid, path); }) {}

void CChangeObserver::start() {
  keeper_.start();
  if (notify_fd_ < 0 || !wake_.open()) return;
  reports_ = std::make_unique<COrderedReports>(options_.report_workers, kReportsWaiting);
  reader_ = std::thread([this] { run_guarded("notification reader", [this] { read_loop(); }); });
  writers_.start();
}

void CChangeObserver::tell_modified(int pid, const std::string& path) {
  auto told = [this, pid, name = winsys::to_u16(vorn::from_utf8(path))] {
    ++observed_;
    try {
      driver_.report_after(static_cast<std::uint64_t>(pid), CFilterDriver::After::modified, name, false, {});
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
  };
  if (reports_) reports_->post(std::move(told), true);
}

void CChangeObserver::stop() {
  stop_keeper();
  if (stopping_.exchange(true)) return;
  writers_.stop();
  wake_.wake();
  // The reader may wait for room among the reports.
  if (reports_) reports_->stop();
  if (reader_.joinable()) reader_.join();
  wake_.close();
}

void CChangeObserver::read_loop() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    if (!wake_.wait_readable(notify_fd_) || stopping_) return;
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n <= 0) continue;
    try {
      on_events(buf, static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
  }
}

void CChangeObserver::on_events(const char* buf, std::size_t len) {
  ssize_t n = static_cast<ssize_t>(len);
  for (auto* md = reinterpret_cast<const fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
       md = FAN_EVENT_NEXT(md, n)) {
    if (md->vers != FANOTIFY_METADATA_VERSION) continue;
    if (md->fd >= 0) ::close(md->fd);
    if (md->mask & FAN_Q_OVERFLOW) {
      marks_.poke(true);
      log_("fanotify notifications lost (queue overflow): the engine's checks find those changes.");
      continue;
    }
    // The names the event carries: one, or the old and the new for a rename.
    std::optional<std::string> name, old_name, new_name;
    // The file's own handle (a change through a name outside the marked
    // directories comes by the file's mark alone), and whether a name lies
    // in a held directory (a file made there is marked).
    const fanotify_event_info_fid* own = nullptr;
    bool held_name = false, held_new_name = false;
    // A held directory's handle and key, and the entry the event names in it.
    struct InDir {
      const fanotify_event_info_fid* fid = nullptr;
      std::string key, entry;
    } name_in, new_name_in;
    const char* p = reinterpret_cast<const char*>(md) + md->metadata_len;
    const char* end = reinterpret_cast<const char*>(md) + md->event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (hdr->len < sizeof *hdr || p + hdr->len > end) break;
      const std::uint8_t type = hdr->info_type;
      const bool fits = hdr->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle);
      if (type == FAN_EVENT_INFO_TYPE_FID && fits) own = reinterpret_cast<const fanotify_event_info_fid*>(p);
      if ((type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
           type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) &&
          fits) {
        const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        const auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
        const char* file = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
        if (file < end && file < p + hdr->len) {
          const std::size_t room = static_cast<std::size_t>(p + hdr->len - file);
          const std::string entry(file, strnlen(file, room));
          std::optional<std::string> full;
          std::string key = handle_key(reinterpret_cast<const unsigned char*>(&fid->fsid), fh);
          if (auto dir = marks_.dir_named(key)) {
            if (dir->held) {
              const bool is_new = type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
              (is_new ? held_new_name : held_name) = true;
              if (type != FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) (is_new ? new_name_in : name_in) = {fid, std::move(key), entry};
            }
            full = entry.empty() || entry == "." ? dir->path : dir->path + "/" + entry;
          }
          if (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            old_name = full;
          } else if (type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            new_name = full;
          } else {
            name = full;
          }
        }
      }
      p += hdr->len;
    }
    const bool dir = md->mask & FAN_ONDIR;
    const file_handle* own_handle = nullptr;
    if (own) {
      const auto* fh = reinterpret_cast<const file_handle*>(own->handle);
      if (reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes <= end) own_handle = fh;
    }
    // A writer's close ends it by the file's own handle: its name may hold
    // another file by now (put back), or none.
    if (!dir && (md->mask & FAN_CLOSE_WRITE)) {
      if (own_handle) {
        kept_.writer_closed(handle_key(reinterpret_cast<const unsigned char*>(&own->fsid), own_handle));
      } else if (name) {
        // Without the files' own handles (an older kernel): by its name.
        if (auto key = path_key(*name)) kept_.writer_closed(*key);
      }
    }
    if (!dir && !name && own_handle && (md->mask & kFileNotifyMask)) {
      // Through a name outside the marked directories: the file's protected path.
      name = marks_.path_of_handle(reinterpret_cast<const unsigned char*>(&own->fsid), own_handle);
    }
    // A directory made under a marked one is marked with what it holds (the
    // rest of the tree is not walked for it); one moved in, or not named, by
    // a pass over the tree.
    if (dir && (md->mask & FAN_CREATE) && !(md->mask & (FAN_MOVED_TO | FAN_RENAME))) {
      if (name)
        marks_.directory_made(*name, held_name);
      else
        marks_.poke(true);
    }
    // A file made or moved into a held directory gets its own marks.
    auto mark_new = [&](const InDir& in, const std::string& path) {
      if (!in.fid) return marks_.mark_new_file(path);
      marks_.mark_new_file(reinterpret_cast<const unsigned char*>(&in.fid->fsid),
                           reinterpret_cast<const file_handle*>(in.fid->handle), in.key, in.entry, path);
    };
    if (!dir && name && held_name && (md->mask & (FAN_CREATE | FAN_MOVED_TO))) mark_new(name_in, *name);
    if (!dir && new_name && held_new_name && (md->mask & FAN_RENAME)) mark_new(new_name_in, *new_name);
    try {
      report(md->mask, md->pid, name, old_name, new_name);
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
  }
}

void CChangeObserver::report(std::uint64_t mask, int tid, const std::optional<std::string>& name,
                             const std::optional<std::string>& old_name,
                             const std::optional<std::string>& new_name) {
  const bool dir = mask & FAN_ONDIR;
  if (dir && (mask & (FAN_MOVED_TO | FAN_RENAME))) marks_.poke(true);
  const int pid = facts_.process_of(tid);
  {
    // The paths a change under a guarded tree named, by tree, and whether it
    // removed them (a removal and a making of one name may come as one event).
    std::map<std::string, std::vector<CGuardedTrees::Taken>> guarded;
    const bool removes = (mask & (FAN_DELETE | FAN_MOVED_FROM | FAN_DELETE_SELF | FAN_MOVE_SELF)) &&
                         !(mask & (FAN_CREATE | FAN_MOVED_TO | FAN_CLOSE_WRITE));
    for (const auto* changed : {&name, &old_name, &new_name})
      if (*changed)
        if (auto root = keeper_.trees().root_of(**changed))
          guarded[*root].push_back({**changed, changed == &old_name || (changed == &name && removes)});
    for (auto& [root, changed] : guarded) keeper_.changed(root, std::move(changed), pid, tid);
  }
  // A swept file whose change an event tells (or the product made) is not
  // told again by the sweep.
  if (name && !dir && (mask & (FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB))) {
    struct stat st {};
    if (::lstat(name->c_str(), &st) == 0) kept_.change_told(inode_of(st), identity_of(st));
  }
  if (products_own_(pid)) return;
  auto wide = [](const std::string& s) { return winsys::to_u16(vorn::from_utf8(s)); };
  using After = CFilterDriver::After;
  auto tell = [&](After what, const std::string& a, const std::string& b = {}) {
    auto told = [this, pid, what, dir, a = wide(a), b = b.empty() ? std::u16string() : wide(b)] {
      // Counted first: whoever hears of the report may read the count at once.
      ++observed_;
      try {
        driver_.report_after(static_cast<std::uint64_t>(pid), what, a, dir, b);
      } catch (const std::exception& e) {
        log_(std::string("fanotify notification: ") + e.what());
      }
    };
    if (!reports_) return told();
    reports_->post(std::move(told), dir || what != After::remove);
  };
  if (mask & FAN_RENAME) {
    // Moved in from, or out to, a directory that is not watched: a create or a delete.
    if (old_name && new_name) {
      tell(After::rename, *old_name, *new_name);
    } else if (new_name) {
      tell(After::create, *new_name);
    } else if (old_name) {
      tell(After::remove, *old_name);
    }
  }
  if (!name) return;
  if (mask & (FAN_DELETE | FAN_MOVED_FROM)) tell(After::remove, *name);
  if (mask & (FAN_CREATE | FAN_MOVED_TO)) tell(After::create, *name);
  if (mask & FAN_ATTRIB) {
    // A file's own mark also sees its link count change when it is removed:
    // that is told by the removal, which is not held behind it.
    struct stat st {};
    if (dir || ::lstat(name->c_str(), &st) == 0 || errno != ENOENT) tell(After::attributes, *name);
  }
  if (mask & FAN_CLOSE_WRITE) {
    tell(After::modified, *name);
  } else if (!dir && (mask & FAN_MODIFY)) {
    // Changed with no writer let through and open: a truncate by path, a
    // write through a descriptor opened before the file was marked, or by a
    // call whose intent could not be read. Told at once, as a close of a
    // written file is; a writer's changes wait for its close.
    struct stat st {};
    if (::stat(name->c_str(), &st) != 0 || !kept_.writer_open(inode_of(st))) tell(After::modified, *name);
  }
}

}  // namespace vorn::shield
