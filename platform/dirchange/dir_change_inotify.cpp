// The Linux side of directory change notification: one inotify instance per
// opened directory, with a watch on every directory of the tree.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dirchange/dir_change.h"
#include "dirchange/inotify_events.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::platform {

std::shared_ptr<ChangeEvent> ChangeEvent::create(std::uint32_t& error) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    error = static_cast<std::uint32_t>(errno);
    return nullptr;
  }
  return std::shared_ptr<ChangeEvent>(new ChangeEvent(fd));
}

ChangeEvent::~ChangeEvent() {
  ::close(fd_);
}

// Never read back: a set event stays set, as a manual-reset one does.
void ChangeEvent::set() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

namespace {

constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kWriteBits = FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr std::uint32_t kAttribBits =
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_EA | FILE_NOTIFY_CHANGE_SECURITY;
// The two halves of a rename are queued one right after the other; a lone
// old name is given this long to find its partner before it counts as removed.
constexpr int kPairWindowMs = 20;
constexpr std::uint32_t kChangesLost = 0;
constexpr std::uint32_t kOpenFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | kWriteBits | kAttribBits;

std::uint32_t inotify_mask(std::uint32_t filter) {
  std::uint32_t mask = kNameEvents | IN_EXCL_UNLINK | IN_ONLYDIR;
  if (filter & kWriteBits) mask |= IN_MODIFY;
  if (filter & kAttribBits) mask |= IN_ATTRIB;
  if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
  return mask;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  return dir + "/" + name;
}

// path is dir or lies beneath it.
bool within(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

class InotifyDirectory final : public DirectoryHandle {
 public:
  // Until the first read says otherwise, the whole tree is watched for names,
  // content and attributes, so that nothing done right after opening is missed.
  InotifyDirectory(int ifd, std::string root, int root_wd)
      : ifd_(ifd), root_(std::move(root)), root_wd_(root_wd) {
    dirs_[root_wd] = "";
    add_tree("", false);
  }
  ~InotifyDirectory() override { ::close(ifd_); }

  bool read_changes(void* buffer, std::uint32_t length, bool watch_subtree, std::uint32_t filter,
                    const std::shared_ptr<ChangeEvent>& event, std::uint32_t& error) override {
    if (reinterpret_cast<std::uintptr_t>(buffer) % 4 != 0) {
      error = ERROR_NOACCESS;
      return false;
    }
    if (filter == 0) {
      error = EINVAL;
      return false;
    }
    if (filter != filter_ || watch_subtree != subtree_) {
      const bool same_watches = inotify_mask(filter) == inotify_mask(filter_) && watch_subtree == subtree_;
      filter_ = filter;
      subtree_ = watch_subtree;
      if (same_watches) {
        // Nothing to change in the kernel; the new filter applies to what is read from now on.
      } else if (add_watch("") < 0) {
        error = static_cast<std::uint32_t>(errno);
        return false;
      } else if (subtree_) {
        add_tree("", false);
      } else {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
          if (it->first == root_wd_) {
            ++it;
            continue;
          }
          ::inotify_rm_watch(ifd_, it->first);
          it = dirs_.erase(it);
        }
      }
    }
    buffer_ = static_cast<std::uint8_t*>(buffer);
    length_ = length;
    event_ = event;
    armed_ = true;
    return true;
  }

  bool overlapped_result(std::uint32_t& bytes, std::uint32_t& error) override {
    if (!armed_) {
      error = ERROR_IO_INCOMPLETE;
      return false;
    }
    for (;;) {
      drain();
      if (!pending_.empty()) {
        bytes = static_cast<std::uint32_t>(fill());
        armed_ = false;
        return true;
      }
      if (root_gone_) {
        armed_ = false;
        error = ENOENT;
        return false;
      }
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {event_ ? event_->fd() : -1, POLLIN, 0}};
      int ready = ::poll(fds, 2, held_ ? kPairWindowMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        error = static_cast<std::uint32_t>(errno);
        armed_ = false;
        return false;
      }
      if (fds[1].revents & POLLIN) {
        bytes = 0;
        armed_ = false;
        return true;
      }
      if (ready == 0) flush_held();
    }
  }

 private:
  // A change waiting for a read; its name lies in names_.
  struct Pending {
    std::uint32_t action;
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct HeldMove {
    std::uint32_t cookie;
    std::string name;
    bool is_dir;
  };

  // Upper bound of the bytes a record takes (UTF-16 never needs more than
  // two bytes per UTF-8 byte), used to stop draining once a read is full.
  static std::size_t cost(std::size_t name_size) { return kChangeRecordHeader + 2 * name_size + 3; }

  std::string_view name_of(const Pending& p) const { return {names_.data() + p.offset, p.length}; }

  int add_watch(const std::string& rel) {
    std::uint32_t mask = inotify_mask(filter_);
    if (!rel.empty()) mask |= IN_DONT_FOLLOW;  // links inside the tree are not followed
    int wd = ::inotify_add_watch(ifd_, join(root_, rel).c_str(), mask);
    if (wd < 0) {
      // A directory that is already gone is no loss; running out of watches is.
      if (!rel.empty() && errno != ENOENT && errno != ENOTDIR) push(kChangesLost, {});
      return -1;
    }
    dirs_[wd] = rel;
    return wd;
  }

  // Watches rel and every directory below it. With report, what is found is
  // reported as added: it was made before its directory was watched.
  void add_tree(const std::string& rel, bool report) {
    if (add_watch(rel) < 0) return;
    std::error_code ec;
    for (fs::directory_iterator it(join(root_, rel), ec), end; !ec && it != end; it.increment(ec)) {
      std::string child = join(rel, it->path().filename().string());
      std::error_code sec;
      bool is_dir = fs::is_directory(it->symlink_status(sec));
      if (report && wants_name(is_dir)) push(FILE_ACTION_ADDED, child);
      if (is_dir) add_tree(child, report);
    }
  }

  void remove_tree(const std::string& rel) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->first != root_wd_ && within(it->second, rel)) {
        ::inotify_rm_watch(ifd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void move_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_)
      if (wd != root_wd_ && within(path, from)) path = to + path.substr(from.size());
  }

  bool wants_change(std::uint32_t mask, bool is_dir) const {
    if (mask & IN_MODIFY) return filter_ & kWriteBits;
    if (mask & IN_ATTRIB) return filter_ & kAttribBits;
    // Directories are read by the watch itself when it scans them.
    if (mask & IN_ACCESS) return !is_dir && (filter_ & FILE_NOTIFY_CHANGE_LAST_ACCESS);
    return false;
  }

  bool wants_name(bool is_dir) const {
    return filter_ & (is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
  }

  // name is dir/leaf, or leaf alone when dir is empty: joined straight into
  // the name store, without a string of its own.
  void push(std::uint32_t action, std::string_view dir, std::string_view leaf = {}) {
    const std::size_t length = dir.size() + leaf.size() + (!dir.empty() && !leaf.empty() ? 1 : 0);
    // A run of writes to one file is one change.
    if (action == FILE_ACTION_MODIFIED && !pending_.empty() && pending_.back().action == action &&
        pending_.back().length == length) {
      std::string_view last = name_of(pending_.back());
      if (last.substr(0, dir.size()) == dir && last.substr(last.size() - leaf.size()) == leaf &&
          (dir.empty() || leaf.empty() || last[dir.size()] == '/'))
        return;
    }
    const std::size_t offset = names_.size();
    names_.append(dir);
    if (!dir.empty() && !leaf.empty()) names_ += '/';
    names_.append(leaf);
    pending_.push_back({action, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
    pending_bytes_ += cost(length);
  }

  void pop() {
    pending_bytes_ -= cost(pending_.front().length);
    pending_.pop_front();
    // The store starts over whenever every name in it has been handed out.
    if (pending_.empty()) names_.clear();
  }

  // Drops the names already handed out when they are most of the store, for
  // a stream of changes that never lets it run empty.
  void compact_names() {
    if (pending_.empty() || pending_.front().offset < 65536 || pending_.front().offset < names_.size() / 2)
      return;
    const std::uint32_t drop = pending_.front().offset;
    names_.erase(0, drop);
    for (auto& p : pending_) p.offset -= drop;
  }

  // Reads what the kernel has queued, as long as the armed read has room.
  void drain() {
    while (pending_bytes_ < length_) {
      ssize_t n = ::read(ifd_, raw_.data(), raw_.size() * sizeof(raw_[0]));
      if (n <= 0) return;
      for_each_inotify_event(raw_.data(), static_cast<std::size_t>(n),
                             [this](const InotifyEvent& ev) { translate(ev); });
    }
  }

  void translate(const InotifyEvent& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_held();
      push(kChangesLost, {});
      // Directories made while events were lost still need their watches.
      if (subtree_) add_tree("", false);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      if (ev.wd == root_wd_) root_gone_ = true;
      dirs_.erase(ev.wd);
      return;
    }
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end() || ev.name.empty())
      return;  // a removed watch, or an event on the directory itself
    const std::string_view leaf = ev.name;
    const bool is_dir = ev.mask & IN_ISDIR;

    // Plain changes, the bulk of a burst, go straight into the store.
    if (!held_ && !(ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE))) {
      if (ev.mask & IN_DELETE) {
        if (wants_name(is_dir)) push(FILE_ACTION_REMOVED, dir->second, leaf);
      } else if (wants_change(ev.mask, is_dir)) {
        push(FILE_ACTION_MODIFIED, dir->second, leaf);
      }
      return;
    }
    if (!held_ && (ev.mask & IN_CREATE) && !is_dir) {
      if (wants_name(false)) push(FILE_ACTION_ADDED, dir->second, leaf);
      return;
    }
    const std::string name = join(dir->second, std::string(leaf));

    if (held_) {
      if ((ev.mask & IN_MOVED_TO) && ev.cookie == held_->cookie) {
        if (is_dir && subtree_) move_tree(held_->name, name);
        if (wants_name(is_dir)) {
          push(FILE_ACTION_RENAMED_OLD_NAME, held_->name);
          push(FILE_ACTION_RENAMED_NEW_NAME, name);
        }
        held_.reset();
        return;
      }
      flush_held();
      // The directory of this event may just have left the tree with it.
      if (!dirs_.count(ev.wd)) return;
    }

    if (ev.mask & IN_MOVED_FROM) {
      held_ = HeldMove{ev.cookie, name, is_dir};
    } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      // What a new directory holds is reported too: a directory moved in from
      // outside may be filled before its watch exists, just as a created one.
      if (wants_name(is_dir)) push(FILE_ACTION_ADDED, name);
      if (is_dir && subtree_) add_tree(name, true);
    } else if (ev.mask & IN_DELETE) {
      if (wants_name(is_dir)) push(FILE_ACTION_REMOVED, name);
    } else if (wants_change(ev.mask, is_dir)) {
      push(FILE_ACTION_MODIFIED, name);
    }
  }

  // A move whose partner never came: the object left the tree.
  void flush_held() {
    if (!held_) return;
    if (wants_name(held_->is_dir)) push(FILE_ACTION_REMOVED, held_->name);
    if (held_->is_dir) remove_tree(held_->name);
    held_.reset();
  }

  std::size_t fill() {
    ChangeRecordWriter writer(buffer_, length_);
    while (!pending_.empty()) {
      const Pending& next = pending_.front();
      // Lost changes, or a record larger than the whole buffer, make a read
      // of their own that returns no data.
      if (next.action == kChangesLost) {
        if (writer.used() == 0) pop();
        break;
      }
      if (!writer.append(next.action, name_of(next))) {
        if (writer.used() == 0) pop();
        break;
      }
      pop();
    }
    compact_names();
    return writer.used();
  }

  int ifd_;
  std::string root_;
  int root_wd_;
  bool root_gone_ = false;
  std::unordered_map<int, std::string> dirs_;  // watch -> directory relative to the root
  bool subtree_ = true;
  std::uint32_t filter_ = kOpenFilter;
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t length_ = 0;
  bool armed_ = false;
  std::shared_ptr<ChangeEvent> event_;
  std::deque<Pending> pending_;
  std::string names_;
  std::size_t pending_bytes_ = 0;
  std::optional<HeldMove> held_;
  std::vector<std::uint64_t> raw_ = std::vector<std::uint64_t>(8192);
};

}  // namespace

std::unique_ptr<DirectoryHandle> DirectoryHandle::open(const std::wstring& dir, std::uint32_t& error) {
  std::string root = vorn::to_utf8(dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    error = static_cast<std::uint32_t>(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return nullptr;
  }
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) {
    error = static_cast<std::uint32_t>(errno);
    return nullptr;
  }
  int wd = ::inotify_add_watch(ifd, root.c_str(), inotify_mask(kOpenFilter));
  if (wd < 0) {
    error = static_cast<std::uint32_t>(errno);
    ::close(ifd);
    return nullptr;
  }
  return std::make_unique<InotifyDirectory>(ifd, std::move(root), wd);
}

}  // namespace vorn::platform
