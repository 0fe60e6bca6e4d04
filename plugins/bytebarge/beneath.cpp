/*
 * Opens, creates, moves and removes objects named by a peer's relative path, with each lookup
 * starting from a descriptor of the base directory rather than from a full path string. Operations
 * go through open_parent, which checks the text, opens the directory that holds the last element
 * and hands that element back; the system call then acts on the pair of descriptor and name. A
 * one-call open of the whole path is tried first, and the walk element by element creates
 * directories and reports errors. Failed system calls carry their errno, so remove and stat can
 * tell a missing object from a real failure.
 */
#include "beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>
#include "vorn/path_confine.h"

namespace vorn::bytebarge {

namespace {

// A failed call, with the errno it left: callers decide on that number, never
// on whatever errno holds later.
class CallFailure : public std::runtime_error {
 public:
  CallFailure(const std::string& what, int error) : std::runtime_error(what), error(error) {}
  int error;
};

[[noreturn]] void fail(const std::string& what, const std::string& rel) {
  // Copied before the message is built, since the allocations and strerror may change errno.
  const int error = errno;
  throw CallFailure(what + " failed,error=" + std::strerror(error) + ",path=" + rel, error);
}

std::vector<std::string> elements(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string e = rel.substr(start, end - start);
    // Empty and "." elements are dropped, so "a//./b/" gives "a" and "b". A ".." would be kept:
    // the callers check the text before they split it.
    if (!e.empty() && e != ".") out.push_back(e);
    start = end + 1;
  }
  return out;
}

// openat2 beneath dirfd: no escape by "..", absolute links or links that
// leave the tree; magic links never.
int open_beneath(int dirfd, const std::string& path, int flags, unsigned mode,
                 std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // openat2 fails with EINVAL on a mode given without a creating flag, where openat would ignore
  // it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// A whole relative path opened in one call where the element-by-element walk
// (each element without following a link) would succeed: no link anywhere in
// it, nothing outside. -1 otherwise, and the walk then gives its own answer.
int open_whole_path(int dirfd, const std::vector<std::string>& parts, const std::string& leaf, int flags,
                    unsigned mode) {
  std::string path;
  for (const auto& p : parts) path += p + "/";
  path += leaf;
  // For parts a, b and leaf c this opens "a/b/c". O_NOFOLLOW alone covers just the last element;
  // RESOLVE_NO_SYMLINKS refuses a link in a or b as well, as the walk does.
  return open_beneath(dirfd, path, flags | O_NOFOLLOW, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

void remove_at(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // Linux reports EISDIR for unlink on a directory and POSIX names EPERM, so both lead on to the
  // directory case. O_NOFOLLOW below keeps a link put in its place meanwhile from being entered.
  if (errno != EISDIR && errno != EPERM) fail("remove", name);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("remove", name);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    fail("remove", name);
  }
  // Names are collected before anything is removed, because what readdir returns while entries
  // vanish is unspecified. Each level of recursion keeps its own directory open until its entries
  // are gone, so a deep tree holds one descriptor a level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    try {
      remove_at(::dirfd(dir), n);
    } catch (...) {
      ::closedir(dir);
      throw;
    }
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove", name);
}

}  // namespace

BeneathDir::BeneathDir(const std::string& base)
    : fd_(std::make_shared<const UniqueFd>(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))), base_(base) {
  if (base.empty()) throw std::runtime_error("No local directory for the transfer");
  if (fd_->get() < 0) fail("open local directory", base);
}

UniqueFd BeneathDir::open_parent(const std::string& rel, bool create_parents, std::string& leaf) const {
  auto problem = vorn::relative_path_fault(rel, vorn::PathForm::portable);
  if (!problem.empty()) throw std::runtime_error("Refused peer path(" + problem + "),path=" + rel);
  auto parts = elements(rel);
  leaf = parts.back();
  parts.pop_back();
  if (!parts.empty()) {
    std::string last = parts.back();
    parts.pop_back();
    // For "a/b/c" this opens "a/b" in one call. The last parent is taken off for the call and put
    // back afterwards, since the walk below needs the full list if the call fails.
    const int whole = open_whole_path(fd_->get(), parts, last, O_RDONLY | O_DIRECTORY, 0);
    parts.push_back(std::move(last));
    if (whole >= 0) return UniqueFd(whole);
  }
  // The walk starts on a duplicate because dir closes what it holds at each step, and the base
  // descriptor must stay open for later calls. With a single element the duplicate itself is the
  // result.
  UniqueFd dir(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
  for (const auto& p : parts) {
    int next = open_beneath(dir.get(), p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0 && errno == ENOENT && create_parents) {
      // EEXIST means that something else made the name in between. The second open decides whether
      // it is a directory that can be used, and still follows no link.
      if (::mkdirat(dir.get(), p.c_str(), 0755) != 0 && errno != EEXIST) fail("create directory", rel);
      next = open_beneath(dir.get(), p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    }
    if (next < 0) fail("open directory", rel);
    dir = UniqueFd(next);
  }
  return dir;
}

UniqueFd BeneathDir::open_file(const std::string& rel, int flags, bool create_parents, unsigned mode) const {
  // A file emptied to be written afresh: a name shared with another (a
  // tampered page linked into evidence) is dropped first, so that the other
  // name keeps its content.
  if (flags & O_TRUNC) {
    try {
      std::string leaf;
      auto dir = open_parent(rel, false, leaf);
      struct stat st {};
      if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_nlink > 1)
        ::unlinkat(dir.get(), leaf.c_str(), 0);
    } catch (const std::exception&) {
      // no parent yet: nothing to share
    }
  }
  // A refused path skips the quick try and gets its error from open_parent. A failed quick try is
  // not reported either: the walk may succeed by creating parents, or else names the step that
  // failed.
  if (vorn::relative_path_fault(rel, vorn::PathForm::portable).empty()) {
    auto parts = elements(rel);
    std::string last = parts.back();
    parts.pop_back();
    const int whole = open_whole_path(fd_->get(), parts, last, flags, mode);
    if (whole >= 0) return UniqueFd(whole);
  }
  std::string leaf;
  auto dir = open_parent(rel, create_parents, leaf);
  int fd = open_beneath(dir.get(), leaf, flags | O_NOFOLLOW, mode);
  if (fd < 0) fail("open", rel);
  return UniqueFd(fd);
}

void BeneathDir::create_dirs(const std::string& rel) const {
  std::string leaf;
  auto dir = open_parent(rel, true, leaf);
  if (::mkdirat(dir.get(), leaf.c_str(), 0755) != 0) {
    // An existing directory counts as success. A link to a directory does not, since the check
    // looks at the link itself.
    if (errno != EEXIST) fail("create directory", rel);
    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("create directory failed,a non-directory is in the way,path=" + rel);
  }
}

void BeneathDir::rename(const std::string& from, const std::string& to) const {
  std::string a, b;
  auto da = open_parent(from, false, a);
  auto db = open_parent(to, false, b);
  // RENAME_NOREPLACE makes the test for an existing target and the move one step, so nothing
  // created in between is overwritten.
  if (::renameat2(da.get(), a.c_str(), db.get(), b.c_str(), RENAME_NOREPLACE) != 0) fail("rename", from);
}

void BeneathDir::replace(const std::string& from, const std::string& to) const {
  std::string a, b;
  // The source's parent is opened first, so a source in a missing directory fails before
  // directories are made for the target.
  auto da = open_parent(from, false, a);
  auto db = open_parent(to, true, b);
  if (::renameat(da.get(), a.c_str(), db.get(), b.c_str()) != 0) fail("move", from);
}

void BeneathDir::remove(const std::string& rel) const {
  std::string leaf;
  UniqueFd dir(-1);
  try {
    dir = open_parent(rel, false, leaf);
  } catch (const CallFailure& e) {
    // Only a missing parent counts as done. A refused path is not a CallFailure and goes on to the
    // caller.
    if (e.error == ENOENT) return;  // nothing there to remove
    throw;
  }
  remove_at(dir.get(), leaf);
}

void BeneathDir::write_empty_file(const std::string& rel) const {
  open_file(rel, O_WRONLY | O_CREAT | O_TRUNC, true);
}

void BeneathDir::set_modify_time(const std::string& rel, std::uint64_t ticks) const {
  constexpr std::uint64_t kEpochTicks = 116444736000000000ull;
  std::string leaf;
  auto dir = open_parent(rel, false, leaf);
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = 0;
  // The constant is the 134774 days from 1601 to 1970 in ticks; earlier times become 1970. With
  // ticks 15000001 past it, the result is 1 second and 5000001 * 100 = 500000100 nanoseconds.
  std::uint64_t t = ticks > kEpochTicks ? ticks - kEpochTicks : 0;
  times[1].tv_sec = static_cast<time_t>(t / 10000000);
  times[1].tv_nsec = static_cast<long>((t % 10000000) * 100);
  if (::utimensat(dir.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("set modify time", rel);
}

// A peer sets the permission bits only: never setuid, setgid or sticky.
void BeneathDir::set_mode(const std::string& rel, std::uint32_t mode) const {
  // Without O_NONBLOCK, opening a FIFO for reading would wait until something opened it for
  // writing.
  auto fd = open_file(rel, O_RDONLY | O_NONBLOCK, false);
  if (::fchmod(fd.get(), mode & 0777) != 0) fail("set attributes", rel);
}

int BeneathDir::stat(const std::string& rel, std::uint64_t& size) const {
  std::string leaf;
  size = 0;
  UniqueFd dir(-1);
  try {
    dir = open_parent(rel, false, leaf);
  } catch (const CallFailure& e) {
    // ENOTDIR comes when a parent is a plain file: "a/b" cannot exist under a file "a", so the
    // answer is 0 and not an error.
    if (e.error == ENOENT || e.error == ENOTDIR) return 0;
    throw;
  }
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    fail("stat", rel);
  }
  if (S_ISDIR(st.st_mode)) return 2;
  if (!S_ISREG(st.st_mode)) return 3;
  size = static_cast<std::uint64_t>(st.st_size);
  return 1;
}

}  // namespace vorn::bytebarge
