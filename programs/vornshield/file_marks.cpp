#include "file_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dir_walk.h"
#include "thread_guard.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
// A rule's path as the state file names it.
std::string rule_root(const Rule& r) {
  std::string root = vorn::to_utf8(winsys::from_u16(r.name));
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The rules' directories, the roots first, with every subdirectory unless
// only the roots are asked for.
std::vector<std::string> directories_of(const RuleChainPtr& rules, bool with_subdirectories = true) {
  std::vector<std::string> out;
  if (!rules) return out;
  for (const Rule& r : *rules) {
    std::string root = rule_root(r);
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) continue;
    out.push_back(root);
    if (!with_subdirectories) continue;
    std::vector<std::string> under = directories_under(root);
    out.insert(out.end(), std::make_move_iterator(under.begin()), std::make_move_iterator(under.end()));
  }
  return out;
}

// Directory changes the notification group sees. Before Linux 5.17 a rename
// comes as two events, seen as a delete and a create.
constexpr std::uint64_t kDirChanges =
    FAN_DELETE | FAN_CREATE | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_ONDIR | FAN_EVENT_ON_CHILD;
// A walk made on a directory's event is made once more this much later: a
// directory created inside the new one before its mark came has no event.
constexpr auto kWalkAgain = std::chrono::seconds(1);
// Without a notification group the tree is walked this often instead.
constexpr std::chrono::milliseconds kWalkWithoutNotices{1000};
// The progress of marking a large site is logged this often.
constexpr auto kProgressEvery = std::chrono::seconds(5);
// The safety net's walk comes at most this many times its own length apart.
constexpr int kWalkShare = 100;
// Marks that failed are tried again this often.
constexpr auto kRetryEvery = std::chrono::seconds(2);
// The state file follows a shortfall that grows during a walk at most this often.
constexpr auto kStateEvery = std::chrono::milliseconds(250);

// A number from a /proc/sys file; nullopt: none there.
std::optional<long long> proc_number(const char* path) {
  std::ifstream in(path);
  long long n = 0;
  if (!(in >> n)) return std::nullopt;
  return n;
}

// A limit raised for a count of marks leaves room for the trees to grow.
long long with_room(long long marks) { return marks + marks / 4 + 1024; }

// The regular files directly in the directories (as a walk would find them).
std::size_t files_in(const std::vector<std::string>& dirs) {
  std::size_t n = 0;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d))
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) ++n;
    ::closedir(d);
  }
  return n;
}
}  // namespace

CFileMarks::CFileMarks(CFilterDriver& driver, Logger log, Groups groups, Options options, RootsListener roots)
    : driver_(driver),
      log_(std::move(log)),
      groups_(groups),
      options_(std::move(options)),
      roots_listener_(std::move(roots)),
      judge_(driver_, files_, [this](int fd) { unmark_file(fd, nullptr); }),
      registry_roots_(driver_, options_.registry_dir) {
  budget_ = options_.mark_budget;
}

void CFileMarks::start() {
  thread_ = std::thread([this] { run_guarded("file marker", [this] { loop(); }); });
}

void CFileMarks::stop() {
  if (stopping_.exchange(true)) return;
  { vorn::Lock lock(wake_mutex_); }
  wake_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  mount_fds_.close_all();
  {
    vorn::Lock lock(new_files_dir_mutex_);
    if (new_files_dir_fd_ >= 0) ::close(new_files_dir_fd_);
    new_files_dir_fd_ = -1;
    new_files_dir_key_.clear();
  }
}

void CFileMarks::poke(bool directories) {
  if (directories) directories_wanted_ = true;
  {
    vorn::Lock lock(wake_mutex_);
    poked_ = true;
  }
  wake_cv_.notify_one();
}

void CFileMarks::directory_made(const std::string& path, bool held) {
  {
    vorn::Lock lock(wake_mutex_);
    made_.emplace_back(path, held);
    poked_ = true;
  }
  wake_cv_.notify_one();
}

void CFileMarks::loop() {
  RuleChainPtr seen1, seen2, seen3;
  bool first = true;
  auto last_walk = std::chrono::steady_clock::now();
  auto again = std::chrono::steady_clock::time_point::max();  // max(): no second walk due
  auto retry = std::chrono::steady_clock::time_point::max();  // max(): no mark failed
  // New rules are marked at once, new subdirectories from their events;
  // without a notification group, and as a safety net, the tree is walked.
  // A large site's walk is a safety net that costs no more than a hundredth
  // of the time between walks.
  const auto least = groups_.notify >= 0 ? options_.rewalk_interval : kWalkWithoutNotices;
  auto rewalk = least;
  for (;;) {
    if (!first) {
      auto until = std::min({last_walk + rewalk, again, retry});
      vorn::Lock lock(wake_mutex_);
      wake_cv_.wait_until(wake_mutex_, until,
                          [&]() VORN_NO_THREAD_SAFETY_ANALYSIS { return stopping_.load() || poked_; });
      poked_ = false;
    }
    if (stopping_) return;
    first = false;
    RuleChainPtr now1 = driver_.core().active_rules(u"", 1), now2 = driver_.core().active_rules(u"", 2),
                 now3 = driver_.core().active_rules(u"", 3);
    std::vector<std::pair<std::string, bool>> made;
    {
      vorn::Lock lock(wake_mutex_);
      made.swap(made_);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool wanted = directories_wanted_.exchange(false);
    if (wanted) again = now + kWalkAgain;
    const bool repeat = now >= again;
    if (repeat) again = std::chrono::steady_clock::time_point::max();
    // A pass or a retry tried every mark that failed: the next retry is
    // counted from it (a wake for anything else leaves it as it is).
    bool tried = true;
    if (now1 != seen1 || now2 != seen2 || now3 != seen3 || wanted || repeat || now - last_walk >= rewalk) {
      if (now1 != seen1 || now2 != seen2 || now3 != seen3) needs_told_ = false;
      last_walk = now;
      try {
        remark(now1, now2, now3);
      } catch (const std::exception& e) {
        log_(std::string("fanotify marks: ") + e.what());
      }
      if (groups_.notify >= 0)
        rewalk = std::max<std::chrono::milliseconds>(
            least, std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::steady_clock::now() - now) * kWalkShare));
      seen1 = now1;
      seen2 = now2;
      seen3 = now3;
    } else if (now >= retry) {
      // The directories' marks are tried again by a pass, the files' alone.
      if (failed_dirs_ > 0) {
        last_walk = now;
        try {
          remark(now1, now2, now3);
        } catch (const std::exception& e) {
          log_(std::string("fanotify marks: ") + e.what());
        }
      } else {
        retry_files();
      }
    } else {
      tried = false;
    }
    // The directories made since are marked with what they hold, after any
    // pass too: one made in them before the pass listed them has no event.
    if (!made.empty()) {
      try {
        mark_made(std::move(made));
      } catch (const std::exception& e) {
        log_(std::string("fanotify marks: ") + e.what());
      }
    }
    // The marks that failed for the limit, where it was raised for them, are
    // tried again at once (those of directories by a pass).
    if (raise_for_shortfall()) {
      try {
        if (failed_dirs_ > 0)
          remark(now1, now2, now3);
        else
          retry_files();
      } catch (const std::exception& e) {
        log_(std::string("fanotify marks: ") + e.what());
      }
    }
    tell_shortfall(true);
    const Shortfall left = shortfall();
    if (left.dirs + left.files == 0)
      retry = std::chrono::steady_clock::time_point::max();
    else if (tried || retry == std::chrono::steady_clock::time_point::max())
      retry = std::chrono::steady_clock::now() + kRetryEvery;
  }
}

int CFileMarks::add_mark(int group, unsigned flags, std::uint64_t mask, int dir_fd, const char* name,
                         bool fresh) {
  if (const std::size_t budget = budget_.load(); fresh && budget > 0 && marks_used_.load() >= budget) {
    errno = ENOSPC;
    return -1;
  }
  const int rc = fanotify_mark(group, FAN_MARK_ADD | flags, mask, dir_fd, name);
  if (rc == 0 && fresh) ++marks_used_;
  return rc;
}

void CFileMarks::removed_marks(std::size_t n) {
  std::size_t used = marks_used_.load();
  while (!marks_used_.compare_exchange_weak(used, used - std::min(used, n))) {
  }
}

CFileMarks::Shortfall CFileMarks::shortfall() {
  vorn::Lock lock(failed_mutex_);
  return Shortfall{failed_dirs_.load(), failed_files_.size(), failed_errno_};
}

std::string CFileMarks::limits_text() const {
  std::string text;
  if (auto n = proc_number(options_.limit_file.c_str()))
    text += "the kernel allows " + std::to_string(*n) + " marks per user (fs.fanotify.max_user_marks)";
  if (auto n = proc_number("/proc/sys/user/max_fanotify_marks"))
    text += std::string(text.empty() ? "the kernel allows " : ", ") + std::to_string(*n) +
            " in this user namespace (user.max_fanotify_marks)";
  if (const std::size_t budget = budget_.load(); budget > 0)
    text += std::string(text.empty() ? "" : ", ") + "this daemon at most " + std::to_string(budget);
  return text.empty() ? "the kernel's limit is not known" : text;
}

void CFileMarks::tell_needs(const std::vector<std::string>& held, std::size_t watched) {
  const std::size_t per_file = groups_.notify >= 0 && groups_.notify_fids ? 2 : 1;
  const std::size_t files = files_in(held);
  const std::size_t needed = held.size() + watched + files * per_file;
  log_("Marks the protected trees need: " + std::to_string(needed) + " (" + std::to_string(held.size()) +
       " held directories, " + std::to_string(watched) + " watched, " + std::to_string(files) +
       " files with " + std::to_string(per_file) + " each); " + limits_text() +
       ", shared by every fanotify user of this account.");
  if (auto limit = proc_number(options_.limit_file.c_str()); limit && *limit < static_cast<long long>(needed))
    raise_limit(with_room(static_cast<long long>(needed)));
}

bool CFileMarks::raise_limit(long long target) {
  std::error_code ec;
  if (options_.sysctl_file.empty() || !std::filesystem::is_regular_file(options_.sysctl_file, ec)) return false;
  const auto limit = proc_number(options_.limit_file.c_str());
  if (!limit || *limit >= target) return false;
  {
    std::ofstream out(options_.limit_file, std::ios::trunc);
    out << target << "\n";
    out.flush();
    if (!out) {
      const int error = errno;
      if (!raise_failure_told_)
        log_("Could not raise " + std::string(kMarksSysctlKey) + " from " + std::to_string(*limit) + " to " +
             std::to_string(target) + ": " + std::strerror(error) + ".");
      raise_failure_told_ = true;
      return false;
    }
  }
  raise_failure_told_ = false;
  // The install's comment kept, the value replaced; a reader never sees half of it.
  std::string text;
  {
    std::ifstream in(options_.sysctl_file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind('#', 0) == 0) text += line + "\n";
  }
  text += std::string(kMarksSysctlKey) + " = " + std::to_string(target) + "\n";
  const std::string tmp = options_.sysctl_file + ".new";
  bool kept = false;
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.flush();
    kept = static_cast<bool>(out);
  }
  if (kept) {
    std::filesystem::rename(tmp, options_.sysctl_file, ec);
    kept = !ec;
  }
  if (!kept) std::filesystem::remove(tmp, ec);
  log_("Raised " + std::string(kMarksSysctlKey) + " from " + std::to_string(*limit) + " to " +
       std::to_string(target) + " for the protected trees" +
       (kept ? " (kept in " + options_.sysctl_file + ")." : std::string(" (") + options_.sysctl_file +
                                                                " could not be written: it lasts until a reboot)."));
  if (const std::size_t budget = budget_.load(); budget > 0) budget_ = budget + (target - *limit);
  return true;
}

bool CFileMarks::raise_for_shortfall() {
  const Shortfall left = shortfall();
  const std::size_t missing = left.dirs + left.files;
  if (missing == 0) short_at_raise_ = 0;
  if (missing == 0 || left.error != ENOSPC || missing == short_at_raise_) return false;
  const auto limit = proc_number(options_.limit_file.c_str());
  if (!limit) return false;
  const std::size_t per_file = groups_.notify >= 0 && groups_.notify_fids ? 2 : 1;
  // A directory may need a mark in each group.
  const long long marks = static_cast<long long>(left.dirs * 2 + left.files * per_file);
  if (!raise_limit(*limit + with_room(marks))) return false;
  short_at_raise_ = missing;
  return true;
}

void CFileMarks::tell_shortfall(bool pass_done) {
  const Shortfall now = shortfall();
  const auto at = std::chrono::steady_clock::now();
  if ((now == told_ && (!pass_done || stood_roots_ == told_roots_)) ||
      (!pass_done && at - written_at_ < kStateEvery))
    return;
  told_ = now;
  if (pass_done) told_roots_ = stood_roots_;
  written_at_ = at;
  const std::size_t left = now.dirs + now.files;
  std::string why;
  if (left > 0)
    why = std::to_string(now.files) + " protected file(s) and " + std::to_string(now.dirs) +
          " directory(ies) have no fanotify mark (" + std::strerror(now.error) + "; " + limits_text() + ")";
  if (!options_.state_file.empty()) {
    // Replaced whole: a reader never sees half of it.
    const std::string tmp = options_.state_file + ".new";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "pid\t" << ::getpid() << "\nunmarked\t" << now.dirs << "\t" << now.files << "\t" << why << "\n";
      for (const std::string& root : told_roots_) out << "marked\t" << root << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, options_.state_file, ec);
  }
  if (!pass_done) return;
  if (left > 0 && !failing_told_) {
    failing_told_ = true;
    log_("Fanotify marks failed: " + why + "; not protecting until they are marked, tried again every " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRetryEvery).count()) +
         " s (raise fs.fanotify.max_user_marks).");
  } else if (left == 0 && failing_told_) {
    failing_told_ = false;
    log_("Every protected directory and file is marked now (" + std::to_string(files_.size()) + " files).");
  }
}

void CFileMarks::retry_files() {
  std::set<std::string> failed;
  {
    vorn::Lock lock(failed_mutex_);
    failed = failed_files_;
  }
  for (const std::string& path : failed) {
    if (stopping_) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || files_.known(inode_of(st), path)) {
      vorn::Lock lock(failed_mutex_);
      failed_files_.erase(path);
      continue;
    }
    // Still failing: the rest fail as this one does.
    if (mark_file(AT_FDCWD, path.c_str(), path, st)) continue;
    vorn::Lock lock(failed_mutex_);
    if (failed_errno_ == ENOSPC) return;
  }
}

void CFileMarks::remark(const RuleChainPtr& list1, const RuleChainPtr& list2, const RuleChainPtr& list3) {
  ++passes_;
  const std::uint64_t notify_mask = kDirChanges | (split_renames_ ? FAN_MOVE : FAN_RENAME);
  // Rule list 3 and the product's registry keys are held as list 1 is:
  // their changes are refused to all but the clients.
  std::vector<std::string> held = directories_of(list1), held3 = directories_of(list3);
  held.insert(held.end(), held3.begin(), held3.end());
  std::vector<GuardedRoot> guarded;
  for (const std::string& root : directories_of(list3, false)) guarded.push_back({root, ""});
  // The rule lists' directories are counted (marked()), the registry's not.
  const std::size_t rule_dirs = held.size();
  for (const std::string& root : registry_roots_.find()) {
    guarded.push_back({root, options_.registry_dir + "/.lock"});
    held.push_back(root);
    std::vector<std::string> under = directories_under(root);
    held.insert(held.end(), under.begin(), under.end());
  }
  if (roots_listener_) roots_listener_(guarded);
  std::vector<std::string> watched = held, more = directories_of(list2);
  watched.insert(watched.end(), more.begin(), more.end());

  // Marks are added over the old ones (a flush would leave a moment with
  // none), and those of directories gone from the rules removed.
  std::set<std::string> held_now, watched_now, failed;
  int n = 0;
  int failed_errno = 0;
  // What the trees need is told when the rules change (and at the first pass).
  if (!needs_told_ && !held.empty()) {
    needs_told_ = true;
    tell_needs(held, groups_.notify >= 0 ? watched.size() : 0);
  }
  for (std::size_t at = 0; at < held.size(); ++at) {
    const std::string& d = held[at];
    if (add_mark(groups_.held, 0, kHeldMask | FAN_EVENT_ON_CHILD, AT_FDCWD, d.c_str(),
                 !held_before_.count(d)) != 0) {
      // One gone meanwhile is no shortfall.
      if (errno != ENOENT && errno != ENOTDIR) {
        failed.insert(d);
        failed_errno = errno;
      }
      continue;
    }
    if (at < rule_dirs) ++n;
    held_now.insert(d);
  }
  for (const std::string& d : held_before_)
    if (!held_now.count(d) &&
        fanotify_mark(groups_.held, FAN_MARK_REMOVE, kHeldMask, AT_FDCWD, d.c_str()) == 0)
      removed_marks(1);
  // Whoever waits for protection to be in place (a start script, say) reads
  // the rule directories marked now, once each time they change.
  std::set<std::string> roots;
  for (const std::string& root : directories_of(list1, false))
    if (held_now.count(root)) roots.insert(root);
  std::string roots_text;
  for (const std::string& root : roots) roots_text += " [" + root + "]";
  if (roots_text != marked_roots_text_) {
    marked_roots_text_ = roots_text;
    log_("Rule directories marked:" + (roots_text.empty() ? std::string(" none") : roots_text));
  }
  held_before_ = std::move(held_now);

  if (groups_.notify >= 0) {
    std::map<std::string, std::string> keys;
    std::set<std::string> held_keys;
    for (const std::string& d : watched) {
      const bool fresh = !watched_before_.count(d);
      int rc = add_mark(groups_.notify, 0, notify_mask, AT_FDCWD, d.c_str(), fresh);
      if (rc != 0 && errno == EINVAL && !split_renames_) {
        split_renames_ = true;
        log_("The kernel has no whole-rename events: a rename is reported as a delete and a create.");
        rc = add_mark(groups_.notify, 0, kDirChanges | FAN_MOVE, AT_FDCWD, d.c_str(), fresh);
      }
      if (rc != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
          failed.insert(d);
          failed_errno = errno;
        }
        continue;
      }
      watched_now.insert(d);
      if (auto k = path_key(d)) {
        keys[*k] = d;
        if (held_before_.count(d)) held_keys.insert(*k);
      }
    }
    // A guarded tree's own removal or move comes by its root's mark.
    for (const GuardedRoot& root : guarded)
      fanotify_mark(groups_.notify, FAN_MARK_ADD, FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR, AT_FDCWD,
                    root.dir.c_str());
    for (const std::string& d : watched_before_)
      if (!watched_now.count(d) &&
          fanotify_mark(groups_.notify, FAN_MARK_REMOVE,
                        kDirChanges | FAN_MOVE | FAN_RENAME | FAN_DELETE_SELF | FAN_MOVE_SELF, AT_FDCWD,
                        d.c_str()) == 0)
        removed_marks(1);
    watched_before_ = std::move(watched_now);
    dir_names_.replace(std::move(keys), std::move(held_keys));
  }
  marked_ = n;
  failed_dirs_ = failed.size();
  if (failed_errno) {
    vorn::Lock lock(failed_mutex_);
    failed_errno_ = failed_errno;
  }
  // The rules this pass put in place, once their files' marks are made too
  // (those that failed are the shortfall).
  std::set<std::string> stood;
  for (const auto* list : {&list1, &list2, &list3})
    if (*list)
      for (const Rule& r : **list) stood.insert(rule_root(r));
  mark_files(std::vector<std::string>(held_before_.begin(), held_before_.end()));
  if (!stopping_) stood_roots_ = std::move(stood);
}

void CFileMarks::unmark_file(int dir_fd, const char* name) {
  const unsigned flags = FAN_MARK_REMOVE | (name ? FAN_MARK_DONT_FOLLOW : 0);
  if (fanotify_mark(groups_.held, flags, kHeldMask, dir_fd, name) == 0) removed_marks(1);
  if (groups_.notify >= 0 && groups_.notify_fids &&
      fanotify_mark(groups_.notify, flags, kFileNotifyMask, dir_fd, name) == 0)
    removed_marks(1);
}

bool CFileMarks::mark_file(int dir_fd, const char* name, const std::string& path, const struct stat& st) {
  // Both marks or neither: a file left with one is tried again whole.
  int rc = add_mark(groups_.held, FAN_MARK_DONT_FOLLOW, kHeldMask, dir_fd, name, true);
  if (rc == 0 && groups_.notify >= 0 && groups_.notify_fids) {
    rc = add_mark(groups_.notify, FAN_MARK_DONT_FOLLOW, kFileNotifyMask, dir_fd, name, true);
    if (rc != 0) {
      const int error = errno;
      if (fanotify_mark(groups_.held, FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW, kHeldMask, dir_fd, name) == 0)
        removed_marks(1);
      errno = error;
    }
  }
  if (rc != 0) {
    // One gone meanwhile is no shortfall.
    if (errno == ENOENT) return false;
    vorn::Lock lock(failed_mutex_);
    failed_files_.insert(path);
    failed_errno_ = errno;
    return false;
  }
  const Inode inode = inode_of(st);
  files_.note(inode, path);
  judge_.marked(inode);
  vorn::Lock lock(failed_mutex_);
  failed_files_.erase(path);
  return true;
}

DIR* CFileMarks::open_listing(const std::string& dir, struct stat& st) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return nullptr;
  if (auto fsid = fsid_of(dfd)) mount_fds_.note(*fsid, dir);
  DIR* d = ::fstat(dfd, &st) == 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) ::close(dfd);
  return d;
}

void CFileMarks::mark_files(const std::vector<std::string>& held) {
  // A large site is marked file by file at the first pass: its progress is
  // logged while it lasts; later passes mark only what is new.
  const auto began = std::chrono::steady_clock::now();
  auto said = began;
  std::size_t added = 0;
  files_.begin_walk();
  for (const std::string& dir : held) {
    if (stopping_) return;
    struct stat dst {};
    DIR* d = open_listing(dir, dst);
    if (!d) continue;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      const std::string path = dir + "/" + e->d_name;
      if (e->d_type == DT_REG && files_.known(Inode{dst.st_dev, e->d_ino}, path)) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (files_.known(inode_of(st), path)) continue;
      if (mark_file(dfd, e->d_name, path, st)) {
        ++added;
      } else {
        tell_shortfall(false);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - said >= kProgressEvery) {
        said = now;
        log_("Marking protected files: " + std::to_string(added) + " so far.");
      }
    }
    ::closedir(d);
  }
  // Files no longer under a held directory (the rules changed, the file was
  // moved out or replaced): marks of those still found under that path go.
  for (const auto& [inode, path] : files_.end_walk()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || inode_of(st) != inode) {
      // Its marks went with the inode, or stand on it elsewhere: the budget
      // counts them gone either way.
      removed_marks(groups_.notify >= 0 && groups_.notify_fids ? 2 : 1);
      judge_.stale(inode);
      continue;
    }
    unmark_file(AT_FDCWD, path.c_str());
  }
  {
    // Those that failed and are gone since are no shortfall.
    vorn::Lock lock(failed_mutex_);
    for (auto it = failed_files_.begin(); it != failed_files_.end();) {
      struct stat st {};
      if (::lstat(it->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        it = failed_files_.erase(it);
      else
        ++it;
    }
  }
  const auto took = std::chrono::steady_clock::now() - began;
  if (took >= std::chrono::seconds(1))
    log_("Protected files marked: " + std::to_string(added) + " in " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms (" +
         std::to_string(files_.size()) + " in all).");
}

void CFileMarks::mark_made(std::vector<std::pair<std::string, bool>> made) {
  const std::uint64_t notify_mask = kDirChanges | (split_renames_ ? FAN_MOVE : FAN_RENAME);
  std::deque<std::pair<std::string, bool>> queue(std::make_move_iterator(made.begin()),
                                                 std::make_move_iterator(made.end()));
  std::size_t failed = 0;
  while (!queue.empty() && !stopping_) {
    auto [dir, held] = std::move(queue.front());
    queue.pop_front();
    // Named before it is marked: the events its marks bring are read with
    // its name (a file made in it is marked by its own).
    if (groups_.notify >= 0)
      if (auto key = path_key(dir)) dir_names_.add(*key, dir, held);
    int error = 0;
    if (held) {
      if (add_mark(groups_.held, 0, kHeldMask | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str(),
                   !held_before_.count(dir)) == 0) {
        if (held_before_.insert(dir).second && !registry_roots_.holds(dir)) ++marked_;
      } else {
        error = errno;
      }
    }
    if (error == 0 && groups_.notify >= 0) {
      if (add_mark(groups_.notify, 0, notify_mask, AT_FDCWD, dir.c_str(), !watched_before_.count(dir)) == 0)
        watched_before_.insert(dir);
      else
        error = errno;
    }
    if (error != 0) {
      // One gone meanwhile is no shortfall; any other failure is tried again
      // by a pass.
      if (error != ENOENT && error != ENOTDIR) {
        ++failed;
        vorn::Lock lock(failed_mutex_);
        failed_errno_ = error;
      }
      continue;
    }
    // Listed once its marks stand: what is made in it from now on comes by
    // its events, what was made before is found here.
    struct stat dst {};
    DIR* d = open_listing(dir, dst);
    if (!d) continue;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
        continue;
      const std::string path = dir + "/" + e->d_name;
      if (e->d_type == DT_DIR) {
        queue.emplace_back(path, held);
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      if (e->d_type == DT_REG && (!held || files_.known(Inode{dst.st_dev, e->d_ino}, path))) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        queue.emplace_back(path, held);
        continue;
      }
      if (!held || !S_ISREG(st.st_mode) || files_.known(inode_of(st), path)) continue;
      mark_file(dfd, e->d_name, path, st);
    }
    ::closedir(d);
  }
  if (failed > 0) failed_dirs_ += failed;
}

bool CFileMarks::marked_as(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return files_.path_of(inode_of(st)) == path;
}

void CFileMarks::mark_new_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // One that failed is tried again, and told, by the marking thread.
  if (!mark_file(AT_FDCWD, path.c_str(), path, st)) poke(false);
}

void CFileMarks::mark_new_file(const unsigned char* fsid, const file_handle* dir, const std::string& dir_key,
                               const std::string& name, const std::string& path) {
  if (name.empty() || name == "." || name.find('/') != std::string::npos) return mark_new_file(path);
  vorn::Lock lock(new_files_dir_mutex_);
  if (new_files_dir_fd_ < 0 || new_files_dir_key_ != dir_key) {
    if (new_files_dir_fd_ >= 0) ::close(new_files_dir_fd_);
    new_files_dir_key_.clear();
    new_files_dir_fd_ = mount_fds_.open(fsid, dir);
    // Not to be opened (gone, a file system not noted): by its path.
    if (new_files_dir_fd_ < 0) return mark_new_file(path);
    new_files_dir_key_ = dir_key;
  }
  struct stat st {};
  if (::fstatat(new_files_dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!mark_file(new_files_dir_fd_, name.c_str(), path, st)) poke(false);
}

std::optional<std::string> CFileMarks::path_of_handle(const unsigned char* fsid, const file_handle* handle) {
  const int fd = mount_fds_.open(fsid, handle);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return files_.path_of(inode_of(st));
}

}  // namespace vorn::shield
