/*
 * Strips a leading mark by renaming the file to its backup name and writing a new file under the
 * old name from byte 3 on. convert() sends a directory through walk() and anything else through
 * convert_file(); both end in convert_at(), which checks and converts one name relative to an open
 * directory. Files that do not qualify are passed over silently, and errors of the walk are
 * collected and printed at the end.
 */
#include "utf8_no_bom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "options.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {

// Each level of walk() keeps one more directory open, so this bounds the descriptors in use. It
// also ends a loop of followed links, as visited directories are not remembered.
constexpr unsigned kMaxDepth = 256;
constexpr char kMark[] = "\xEF\xBB\xBF";

// Closes the descriptor on every way out of a scope. Copies are forbidden because two owners would
// close the same number twice, perhaps after it was reused.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string errno_text(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

// Keeps its own read position in at, so the offset of the descriptor does not matter. A write may
// take only part of a block, so the inner loop goes on from done until all n bytes are out.
bool copy_from(int from, off_t at, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    at += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

std::shared_ptr<CUTF8NoBOM> CUTF8NoBOM::make(const CGlobalClsPtr& registry) {
  return std::make_shared<CUTF8NoBOM>(registry);
}

CUTF8NoBOM::CUTF8NoBOM(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      extensions_{".h", ".hpp", ".c", ".cpp", ".log", ".txt"} {
  std::cout << "[Tip]We only process file with these extensions only: " << std::endl;
  for (const auto& e : extensions_) std::cout << e << std::endl;
}

void CUTF8NoBOM::convert(const fs::path& path, bool follow_directory_links) {
  converted_ = 0;
  std::vector<std::string> errors;
  // One call both tests for a directory and opens it; after any failure the path is tried as a
  // single file.
  Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd >= 0)
    walk(root.fd, path, follow_directory_links, 0, errors);
  else
    convert_file(vorn::from_fs_path(path));
  for (const auto& e : errors) std::cout << "[error item]=" << e << std::endl;
  std::cout << "Convert Finished.[Sus Counter]=" << converted_ << std::endl;
}

void CUTF8NoBOM::convert_file(const std::wstring& path) {
  const fs::path file = vorn::to_fs_path(path);
  // A bare name such as a.txt has no parent, and an empty path cannot be opened.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  convert_at(dir.fd, file.filename().string(), file);
}

void CUTF8NoBOM::walk(int dir, const fs::path& path, bool follow, unsigned depth, std::vector<std::string>& errors) {
  if (depth > kMaxDepth) {
    errors.push_back(path.string() + ": deeper than " + std::to_string(kMaxDepth) + " levels");
    return;
  }
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so it gets a duplicate and dir stays usable for
    // the calls below. Names are gathered before any conversion, so new backups do not turn up in
    // the loop.
    const int listing = ::dup(dir);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      if (listing >= 0) ::close(listing);
      errors.push_back(errno_text(path));
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const fs::path shown = path / name;
    if (S_ISREG(st.st_mode)) {
      convert_at(dir, name, shown);
    } else if (S_ISDIR(st.st_mode) || (follow && S_ISLNK(st.st_mode))) {
      // A directory swapped for a link since it was looked at fails here.
      Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_NOFOLLOW : 0)));
      if (child.fd < 0) {
        // A followed link that leads to a file or nowhere is normal and stays unreported.
        if (S_ISDIR(st.st_mode)) errors.push_back(errno_text(shown));
        continue;
      }
      walk(child.fd, shown, follow, depth + 1, errors);
    }
  }
}

void CUTF8NoBOM::convert_at(int dir, const std::string& name, const fs::path& shown) {
  if (!extensions_.count(fs::path(name).extension().string())) return;
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) return;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char head[3] = {};
  // A file shorter than 3 bytes gives a short read and is left alone.
  if (::pread(in.fd, head, sizeof head, 0) != 3 || std::memcmp(head, kMark, 3) != 0) return;

  const std::string backup = name + ".bak";
  if (::renameat(dir, name.c_str(), dir, backup.c_str()) != 0) return;
  // What was moved must be the file read: else it goes back untouched.
  struct stat moved {};
  if (::fstatat(dir, backup.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != st.st_dev ||
      moved.st_ino != st.st_ino) {
    ::renameat(dir, backup.c_str(), dir, name.c_str());
    return;
  }
  // O_EXCL refuses to overwrite a file that took the freed name meanwhile. The umask can cut the
  // mode given here, so it is set again after the copy.
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.fd < 0) {
    std::cout << "[error item]=" << errno_text(shown) << std::endl;
    return;  // the file now lies under its backup name only
  }
  // The descriptor follows the file and not its name, so this reads the renamed original, starting
  // behind the 3 bytes of the mark.
  if (!copy_from(in.fd, 3, out.fd)) {
    std::cout << "[error item]=" << errno_text(shown) << std::endl;
    return;
  }
  ::fchmod(out.fd, st.st_mode & 07777);
  ++converted_;
  std::cout << "[One OK][" << converted_ << "]:" << quoted(shown) << std::endl;
}

}  // namespace vorn::fixwright
