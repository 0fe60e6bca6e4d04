// Facts about file-system objects as the records and the HDB compare them.
// The object itself is described: symbolic links are not followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ext_ops.h"
#include "vorn/text_lines.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::util {

namespace {

// Returned when a time cannot be read; callers must test for it before doing arithmetic.
constexpr std::uint64_t kUnknown = ~0ull;
// 100 ns ticks between 1601-01-01 and 1970-01-01: the unit and epoch of
// records from every platform.
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;

std::string narrow(const std::wstring& path) {
  return vorn::to_utf8(path);
}

// Succeeds only if the file system supplied every field asked for. statx itself can succeed
// without a birth time, for instance, and the mask shows that.
bool stat_of(const std::wstring& path, unsigned mask, struct statx& out) {
  return ::statx(AT_FDCWD, narrow(path).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &out) ==
             0 &&
         (out.stx_mask & mask) == mask;
}

// Times before 1601 cannot be expressed and count as unknown. One second and 500 ns after 1970
// gives 116444736000000000 + 10000000 + 5.
std::uint64_t ticks(const struct statx_timestamp& t) {
  if (t.tv_sec < -11644473600LL) return kUnknown;
  // A time before 1970 is negative and wraps in the cast, but the unsigned sum wraps back to the
  // right value: -1 s gives 116444735990000000.
  return kEpochTicks + static_cast<std::uint64_t>(t.tv_sec * 10000000LL) + t.tv_nsec / 100;
}

}  // namespace

// Adds to out without clearing it, and parts read before a malformed one stay there. A repeated
// key keeps its last value, and a text without a mode is refused.
bool parse_security(const std::string& text, std::map<std::string, std::string>& out) {
  std::vector<std::string> parts;
  split(parts, text, ";", true);
  for (auto& p : parts) {
    auto eq = p.find('=');
    if (eq == std::string::npos) return false;
    out[p.substr(0, eq)] = p.substr(eq + 1);
  }
  return out.count("mode") == 1;
}

namespace {

// A map from a key to one or more values, with one mutex around each operation. Lookups return
// copies, so a caller can go through them without the lock.
class CKeyedIndexImpl : public CKeyedIndex {
 public:
  std::vector<boost::any> index_find(const std::wstring& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<boost::any> out;
    auto [b, e] = items_.equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
  void index_add(const std::wstring& key, const boost::any& value, bool multi) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without multi the new value replaces all earlier ones of the key, under the same lock, so no
    // reader finds the key missing in between.
    if (!multi) items_.erase(key);
    items_.emplace(key, value);
  }

 private:
  std::mutex mutex_;
  std::multimap<std::wstring, boost::any> items_;
};

}  // namespace

// The full mode word, type bits included: a regular file with 0644 gives octal 100644. All bits
// set means that it could not be read.
std::uint32_t attributes_of(const std::wstring& path) {
  struct statx s {};
  return stat_of(path, STATX_MODE | STATX_TYPE, s) ? s.stx_mode : 0xFFFFFFFFu;
}

// Condenses type and mode into flags: a directory with mode 0555 gives 0x10 | 0x1 = 0x11. The 0x1
// flag means that nobody has a write bit, not that this process may not write.
std::uint32_t attribute_word_of(const std::wstring& path) {
  struct statx s {};
  if (!stat_of(path, STATX_MODE | STATX_TYPE, s)) return 0xFFFFFFFFu;
  std::uint32_t word = 0;
  if (S_ISDIR(s.stx_mode)) word |= 0x10;
  if (S_ISLNK(s.stx_mode)) word |= 0x400;
  if ((s.stx_mode & 0222) == 0) word |= 0x1;
  // An object without flags gets 0x80, so the word is never zero.
  return word ? word : 0x80;
}

bool is_readable(const std::wstring& path) {
  // Opening is the real test of access, and it follows links. O_NONBLOCK keeps a FIFO without a
  // writer from blocking the call.
  int fd = ::open(vorn::to_fs_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Gives the target as stored, possibly relative, and throws when path is not a readable link.
std::wstring read_symlink(const std::wstring& path) {
  return vorn::from_fs_path(fs::read_symlink(vorn::to_fs_path(path)));
}

std::uint64_t create_time_of(const std::wstring& path) {
  struct statx s {};
  return stat_of(path, STATX_BTIME, s) ? ticks(s.stx_btime) : kUnknown;
}

std::uint64_t modify_time_of(const std::wstring& path) {
  struct statx s {};
  return stat_of(path, STATX_MTIME, s) ? ticks(s.stx_mtime) : kUnknown;
}

// An empty text means that the facts could not be read. The longest form has 39 characters, well
// within the buffer.
std::string security_data_of(const std::wstring& path, bool keep_owner_and_group) {
  struct statx s {};
  unsigned mask = STATX_MODE | (keep_owner_and_group ? STATX_UID | STATX_GID : 0);
  if (!stat_of(path, mask, s)) return {};
  char text[64];
  if (keep_owner_and_group)
    std::snprintf(text, sizeof text, "mode=%04o;uid=%u;gid=%u", s.stx_mode & 07777u, s.stx_uid, s.stx_gid);
  else
    std::snprintf(text, sizeof text, "mode=%04o", s.stx_mode & 07777u);
  return text;
}

// Compares only the keys both texts have, so "mode=0755" matches "mode=0755;uid=0;gid=0". Hence
// two texts that both match a third can still differ in uid. Values are compared as text: "755" is
// not "0755".
bool same_security(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::map<std::string, std::string> ma, mb;
  if (!parse_security(a, ma) || !parse_security(b, mb)) return false;
  for (auto& key : {"mode", "uid", "gid"}) {
    auto ia = ma.find(key), ib = mb.find(key);
    if (ia != ma.end() && ib != mb.end() && ia->second != ib->second) return false;
  }
  return true;
}

void read_lines(const std::wstring& path, std::vector<std::string>& lines) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read file: " + narrow(path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read file: " + narrow(path));
  // Cleared only after the whole file was read, so a throw leaves the caller's lines as they were.
  lines.clear();
  vorn::for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
}

void unshare_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) ::unlink(path.c_str());
}

// Without overwrite an existing target makes the copy fail and the result false.
bool copy_file(const std::wstring& from, const std::wstring& to, bool overwrite) {
  std::error_code ec;
  if (overwrite) unshare_name(vorn::to_utf8(to));
  fs::copy_file(vorn::to_fs_path(from), vorn::to_fs_path(to),
                overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  return !ec;
}

// Errors are dropped here; a caller notices them when it uses the directory. A bare file name has
// no parent, and nothing is done.
void make_parent_dirs(const std::wstring& path) {
  fs::path p = vorn::to_fs_path(path);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
}

bool is_symlink(const std::wstring& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(vorn::to_fs_path(path), ec));
}

// Resolves the whole chain of links to an absolute path. A dangling link cannot be resolved that
// way, so its stored target is returned instead; the text is empty when both attempts fail.
std::wstring symlink_source(const std::wstring& path) {
  std::error_code ec;
  fs::path target = fs::canonical(vorn::to_fs_path(path), ec);
  if (ec) target = fs::read_symlink(vorn::to_fs_path(path), ec);
  return ec ? std::wstring() : vorn::from_fs_path(target);
}

std::shared_ptr<CKeyedIndex> make_keyed_index() {
  return std::make_shared<CKeyedIndexImpl>();
}

}  // namespace vorn::util
