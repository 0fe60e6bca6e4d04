/*
 * Turns a directory tree into one sequential sealed stream and back. The stream is a magic, then
 * entries of a kind byte, path, mode, time and, by kind, sized content or a link target, then an
 * end byte. Nothing marks where an entry begins, so writer and reader must agree on each field,
 * and the reader must consume an entry in full even when it cannot place it. Hence two sorts of
 * failure: one at the destination is reported and the restore goes on, one in the archive ends it
 * by exception.
 */
#include "backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "beneath.h"
#include "tree_walk.h"
#include "vorn/byte_order.h"
#include "vorn/crypto.h"
#include "vorn/unique_fd.h"
#include "vorn/write_all.h"
#include "vorn/path_confine.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'B', 'A', 'K', '1'};
// These values are stored in the archives; renumbering them would make existing backups
// unreadable.
constexpr std::uint8_t kEnd = 0, kDir = 1, kFile = 2, kLink = 3;
// Binds both sides: write_archive leaves out objects with a longer path or link target, and
// get_text refuses them. Lowering it could shut out existing archives.
constexpr std::uint32_t kMaxText = 4096;
constexpr std::size_t kBlock = 64 * 1024;

// The width may be at most 8, the size of b, and must equal the one get_int is given for the same
// field.
void put_int(CSealWriter& out, std::uint64_t v, int bytes) {
  std::uint8_t b[8];
  vorn::write_be(b, v, bytes);
  out.seal_write(b, static_cast<std::size_t>(bytes));
}

// Does not check the length: callers must pass 1 to kMaxText bytes, or get_text will later refuse
// the archive.
void put_text(CSealWriter& out, const std::string& text) {
  put_int(out, text.size(), 4);
  out.seal_write(text.data(), text.size());
}

// A short read throws a plain runtime_error, not a LocalFailure, so it passes the handler around
// restore_file and ends the restore.
void get_exact(CSealReader& in, void* p, std::size_t n) {
  if (in.seal_read(p, n) != n) throw std::runtime_error("The backup archive is cut short!");
}

std::uint64_t get_int(CSealReader& in, int bytes) {
  std::uint8_t b[8];
  get_exact(in, b, static_cast<std::size_t>(bytes));
  return vorn::read_be(b, bytes);
}

// The length is judged before memory is taken for it: a damaged value of 4000000000 throws without
// an allocation.
std::string get_text(CSealReader& in) {
  const std::uint64_t n = get_int(in, 4);
  if (n == 0 || n > kMaxText) throw std::runtime_error("Bad text length in the backup archive!");
  std::string text(static_cast<std::size_t>(n), '\0');
  get_exact(in, text.data(), text.size());
  return text;
}

// Reads errno, so it must be called before another system call can change it.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string ArchiveTotals::text() const {
  return "[dirs]=" + std::to_string(dirs) + " [files]=" + std::to_string(files) + " [links]=" +
         std::to_string(links) + " [bytes]=" + std::to_string(bytes) + " [failed]=" + std::to_string(failed);
}

ArchiveTotals write_archive(CSealWriter& out, const fs::path& root, std::vector<std::string>& report) {
  ArchiveTotals totals;
  out.seal_write(kMagic, sizeof kMagic);
  // Counts and reports an object without stopping the walk. It may be used only before the first
  // byte of an entry is written; a half-written entry would put the reader out of step.
  auto failed = [&](const fs::path& p, const std::string& why) {
    ++totals.failed;
    report.push_back("[Backup failed] " + why + " [obj]=" + p.string());
  };
  walk_tree(root, false,
            {[&](const fs::path& object) {
               struct stat st {};
               if (::lstat(object.c_str(), &st) != 0) return failed(object, os_error("stat"));
               // For the root /srv/www the object /srv/www/img/a.png is stored as img/a.png, so
               // the archive can be restored to another place.
               const std::string rel = object.lexically_relative(root).generic_string();
               if (rel.empty() || rel.size() > kMaxText) return failed(object, "path too long");
               const std::uint32_t mode = st.st_mode & 07777;
               // A time before 1970 is stored as 0, since a negative number would become a huge
               // one in the unsigned field.
               const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec);
               if (S_ISDIR(st.st_mode)) {
                 out.seal_write(&kDir, 1);
                 put_text(out, rel);
                 put_int(out, mode, 4);
                 put_int(out, mtime, 8);
                 ++totals.dirs;
               } else if (S_ISLNK(st.st_mode)) {
                 std::error_code ec;
                 const std::string target = fs::read_symlink(object, ec).string();
                 if (ec || target.empty() || target.size() > kMaxText) return failed(object, "unreadable link");
                 out.seal_write(&kLink, 1);
                 put_text(out, rel);
                 // A link carries mode and time only to keep the common layout; read_archive reads
                 // them and applies neither.
                 put_int(out, mode, 4);
                 put_int(out, mtime, 8);
                 put_text(out, target);
                 ++totals.links;
               } else if (S_ISREG(st.st_mode)) {
                 // O_NOFOLLOW makes the open fail if the file has been replaced by a link since
                 // lstat.
                 vorn::UniqueFd fd(::open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                 struct stat now {};
                 if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) return failed(object, os_error("open"));
                 // Taken from the opened file rather than from the earlier lstat. Exactly this
                 // many content bytes must follow, so whatever is appended later is left out.
                 const auto size = static_cast<std::uint64_t>(now.st_size);
                 out.seal_write(&kFile, 1);
                 put_text(out, rel);
                 put_int(out, mode, 4);
                 put_int(out, mtime, 8);
                 put_int(out, size, 8);
                 std::vector<char> block(kBlock);
                 std::uint64_t left = size;
                 while (left > 0) {
                   const ssize_t n = ::read(fd.get(), block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)));
                   if (n < 0 && errno == EINTR) continue;
                   // End of file and a read error both stop here. If a file of 100000 bytes ends
                   // at 70000, left is 30000 and that many zeros are written below.
                   if (n <= 0) break;
                   out.seal_write(block.data(), static_cast<std::size_t>(n));
                   left -= static_cast<std::uint64_t>(n);
                 }
                 // The size is written first: a file that shrank while read is
                 // filled up, so that the archive stays readable.
                 if (left > 0) {
                   report.push_back("[Backup warning] The file changed while it was read [obj]=" + object.string());
                   // The block still holds content read earlier, which must not be passed off as
                   // the missing part.
                   std::fill(block.begin(), block.end(), '\0');
                   while (left > 0) {
                     const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
                     out.seal_write(block.data(), n);
                     left -= n;
                   }
                 }
                 ++totals.files;
                 totals.bytes += size;
               } else {
                 // Sockets, FIFOs and devices end here without being opened, so a FIFO cannot hold
                 // up the backup.
                 failed(object, "not a file, directory or link");
               }
             },
             [&](const fs::path& dir, const std::error_code& ec) { failed(dir, ec.message()); }});
  out.seal_write(&kEnd, 1);
  return totals;
}

namespace {

// A failure to write at the destination; the archive itself is still sound.
struct LocalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads through get_exact, so an archive that ends inside the skipped content still throws.
void skip_content(CSealReader& in, std::uint64_t left) {
  std::vector<char> block(kBlock);
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    get_exact(in, block.data(), n);
    left -= n;
  }
}

// Turns a failure to reach the parent directory into a LocalFailure, so that it costs one file and
// not the whole restore. leaf receives the name to use within the returned directory.
vorn::UniqueFd local_parent(const vorn::bytebarge::BeneathDir& beneath, const std::string& rel, std::string& leaf) {
  try {
    return beneath.open_parent(rel, true, leaf);
  } catch (const std::exception& e) {
    throw LocalFailure(e.what());
  }
}

// Content of one file beneath the destination: a temporary file renamed into
// place once whole. left counts the content bytes not yet read.
void restore_file(CSealReader& in, const vorn::bytebarge::BeneathDir& beneath, const std::string& rel,
                  std::uint32_t mode, std::uint64_t mtime, std::uint64_t& left) {
  std::string leaf;
  vorn::UniqueFd dir = local_parent(beneath, rel, leaf);
  // Placed in the same directory as the final name, so the rename stays within one file system. A
  // leftover of the same name is removed first, as O_EXCL would fail on it.
  const std::string tmp = "." + leaf + ".vorn-restore";
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  vorn::UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw LocalFailure(os_error("create " + rel));
  // Removes the temporary file on every early exit. It borrows the descriptor of dir, which is
  // declared earlier and therefore closed later.
  struct Remove {
    int dir;
    std::string name;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } guard{dir.get(), tmp};
  std::vector<char> block(kBlock);
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    get_exact(in, block.data(), n);
    // Lowered before the write, because the block has already left the archive. If the first write
    // of a 100000-byte file fails, left is 34464, exactly what skip_content must still read.
    left -= n;
    if (!vorn::write_all(fd.get(), block.data(), n)) throw LocalFailure(os_error("write " + rel));
  }
  ::fchmod(fd.get(), mode);
  // Set after the content, since each write moves the modification time; the access time is left
  // alone.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ::futimens(fd.get(), times);
  // Closed by hand because some file systems report a failed write only here, and the rename must
  // not follow one.
  if (fd.close() != 0) throw LocalFailure(os_error("write " + rel));
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) throw LocalFailure(os_error("rename " + rel));
  guard.keep = true;
}

}  // namespace

ArchiveTotals read_archive(CSealReader& in, const fs::path& destination, std::vector<std::string>& report) {
  char magic[sizeof kMagic];
  get_exact(in, magic, sizeof magic);
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) throw std::runtime_error("Not a backup archive!");
  std::error_code ec;
  fs::create_directories(destination, ec);
  const vorn::bytebarge::BeneathDir beneath(destination.string());
  ArchiveTotals totals;
  struct DirProperties {
    std::string rel;
    std::uint32_t mode;
    std::uint64_t mtime;
  };
  std::vector<DirProperties> dir_times;
  for (;;) {
    std::uint8_t kind = 0;
    get_exact(in, &kind, 1);
    if (kind == kEnd) break;
    // The layout of an unknown kind is not known, so it cannot be skipped and the restore ends.
    if (kind != kDir && kind != kFile && kind != kLink) throw std::runtime_error("Bad entry in the backup archive!");
    const std::string rel = get_text(in);
    const auto mode = static_cast<std::uint32_t>(get_int(in, 4) & 07777);
    const std::uint64_t mtime = get_int(in, 8);
    const std::uint64_t size = kind == kFile ? get_int(in, 8) : 0;
    const std::string target = kind == kLink ? get_text(in) : std::string();
    const std::string problem = vorn::relative_path_fault(rel, vorn::PathForm::portable);
    // Ends the whole restore, unlike a LocalFailure; entries placed before this one stay.
    if (!problem.empty()) throw std::runtime_error("Refused archive path(" + problem + "),path=" + rel);
    auto failed = [&](const std::exception& e) {
      ++totals.failed;
      report.push_back(std::string("[Restore failed] ") + e.what() + " [obj]=" + rel);
    };
    if (kind == kFile) {
      std::uint64_t left = size;
      try {
        restore_file(in, beneath, rel, mode, mtime, left);
        ++totals.files;
        totals.bytes += size;
      } catch (const LocalFailure& e) {
        failed(e);
        // The rest of a file that could not be placed is still read past.
        skip_content(in, left);
      }
      continue;
    }
    try {
      if (kind == kDir) {
        beneath.create_dirs(rel);
        dir_times.push_back({rel, mode, mtime});
        ++totals.dirs;
      } else {
        std::string leaf;
        vorn::UniqueFd dir = beneath.open_parent(rel, true, leaf);
        // symlinkat fails if the name exists, so an existing link is kept and counted as failed,
        // whereas restore_file replaces an existing file.
        if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) throw std::runtime_error(os_error("link " + rel));
        ++totals.links;
      }
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  char extra;
  // One more read must yield nothing after the end byte.
  if (in.seal_read(&extra, 1) != 0) throw std::runtime_error("Bytes after the end of the backup archive!");
  // Directory modes and times last: writing into a directory moves its time,
  // and a read-only mode would refuse the files.
  constexpr std::uint64_t kUnixEpochIn1601Seconds = 11644473600ull;
  // Goes backwards, so that a directory recorded after its parent is handled before the parent's
  // mode can bar the way to it. A failure here is neither counted nor reported.
  for (auto it = dir_times.rbegin(); it != dir_times.rend(); ++it) {
    try {
      beneath.set_mode(it->rel, it->mode);
      // Converts Unix seconds to 100-nanosecond steps since 1601: an mtime of 1 becomes
      // 11644473601 seconds, then 116444736010000000.
      beneath.set_modify_time(it->rel, (it->mtime + kUnixEpochIn1601Seconds) * 10000000ull);
    } catch (const std::exception&) {
    }
  }
  return totals;
}

}  // namespace vorn::fixwright
