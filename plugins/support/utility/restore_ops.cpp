// File operations of the restore road: empty files, free space, moves that
// report their errors, links, and writing times, modes and owners back.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "ext_ops.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::util {

namespace {

constexpr std::uint64_t kFileTimeEpochTicks = 116444736000000000ull;

std::string errno_text(const std::string& what, const std::string& path, int err) {
  return what + " failed! [path]=" + path + " [error]=" + std::strerror(err);
}

// Copies a file or a whole tree with modes and modification times, links as links.
void copy_tree(const fs::path& from, const fs::path& to) {
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(from, to, options);
}

}  // namespace

void write_empty_file(const std::wstring& path) {
  const std::string p = vorn::to_utf8(path);
  // Without blocking: a FIFO at the path would hold a writer until a reader came.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto open_regular = [&] {
    int fd = ::open(p.c_str(), flags, 0644);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      errno = EEXIST;
      fd = -1;
    }
    return fd;
  };
  unshare_name(p);
  int fd = open_regular();
  if (fd < 0) {
    // A link, a directory, a FIFO or a device standing at the path is replaced by the file.
    std::error_code ec;
    fs::remove_all(fs::path(p), ec);
    fd = open_regular();
  }
  if (fd < 0) throw std::runtime_error(errno_text("Write empty file", p, errno));
  ::close(fd);
}

std::uint64_t free_space(const std::wstring& path) {
  fs::path p = vorn::to_fs_path(path);
  // The object may not exist yet: ask for the nearest directory that does.
  while (!p.empty()) {
    struct statvfs s {};
    if (::statvfs(p.c_str(), &s) == 0) return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return 0;
}

std::vector<std::string> move_path_checked(const std::wstring& from, const std::wstring& to,
                                           bool make_parents) {
  std::vector<std::string> errors;
  const fs::path src = vorn::to_fs_path(from), dst = vorn::to_fs_path(to);
  std::error_code ec;
  if (make_parents && dst.has_parent_path()) fs::create_directories(dst.parent_path(), ec);
  if (::rename(src.c_str(), dst.c_str()) == 0) return errors;
  if (errno != EXDEV) {
    errors.push_back(errno_text("Move", src.string() + " -> " + dst.string(), errno));
    return errors;
  }
  // Another file system: copy, then remove the source.
  try {
    fs::remove_all(dst, ec);
    copy_tree(src, dst);
  } catch (const std::exception& e) {
    errors.push_back(std::string("Copy across file systems failed! ") + e.what());
    fs::remove_all(dst, ec);
    return errors;
  }
  fs::remove_all(src, ec);
  if (ec) errors.push_back("Remove after copy failed! [path]=" + src.string() + " [error]=" + ec.message());
  return errors;
}

bool remove_all(const std::wstring& path) {
  std::error_code ec;
  fs::remove_all(vorn::to_fs_path(path), ec);
  return !ec;
}

bool create_dirs(const std::wstring& path) {
  std::error_code ec;
  fs::create_directories(vorn::to_fs_path(path), ec);
  return !ec && fs::is_directory(vorn::to_fs_path(path), ec);
}

void make_symlink(const std::wstring& target, const std::wstring& path) {
  const std::string t = vorn::to_utf8(target), p = vorn::to_utf8(path);
  if (::symlink(t.c_str(), p.c_str()) != 0) throw std::runtime_error(errno_text("Make symlink", p, errno));
}

bool set_modify_time(const std::wstring& path, std::uint64_t ticks) {
  if (ticks == ~0ull || ticks < kFileTimeEpochTicks) return false;
  const std::uint64_t since = ticks - kFileTimeEpochTicks;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since / 10000000ull);
  times[1].tv_nsec = static_cast<long>(since % 10000000ull) * 100;
  return ::utimensat(AT_FDCWD, vorn::to_utf8(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_mode(const std::wstring& path, std::uint32_t mode) {
  if (mode == 0xFFFFFFFFu || is_symlink(path)) return false;
  return ::chmod(vorn::to_utf8(path).c_str(), mode & 07777u) == 0;
}

bool set_security(const std::wstring& path, const std::string& text, bool keep_owner_and_group) {
  std::map<std::string, std::string> f;
  if (!parse_security(text, f)) return false;
  bool ok = true;
  try {
    if (!is_symlink(path)) ok = set_mode(path, static_cast<std::uint32_t>(std::stoul(f["mode"], nullptr, 8)));
    if (keep_owner_and_group && f.count("uid") && f.count("gid")) {
      auto uid = static_cast<uid_t>(std::stoul(f["uid"])), gid = static_cast<gid_t>(std::stoul(f["gid"]));
      ok = ::lchown(vorn::to_utf8(path).c_str(), uid, gid) == 0 && ok;
    }
  } catch (const std::logic_error&) {
    return false;
  }
  return ok;
}

std::uint64_t current_tid() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace vorn::util
