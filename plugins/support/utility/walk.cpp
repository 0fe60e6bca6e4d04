// The recursive enumerator (util_walk_tree); the order and the answers it honours
// are described in vorn/enum_object_plc.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "timing.h"
#include "vorn/enum_object_plc.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn {

namespace {

class Walk {
 public:
  Walk(CEnumObjectPLC& policy, std::vector<std::string>& errors) : policy_(policy), errors_(errors) {}

  void run() {
    guarded([&] { policy_.start(); });
    if (!stopped_) guarded([&] { walk_root(); });
    // The policy always learns that the walk is over, even after a failure.
    try {
      policy_.wait_done();
    } catch (...) {
      note_exception();
    }
  }

 private:
  template <class F>
  void guarded(F f) {
    try {
      f();
    } catch (...) {
      note_exception();
      stopped_ = true;
    }
  }

  void note_exception() {
    try {
      throw;
    } catch (const std::exception& e) {
      errors_.push_back(e.what());
    } catch (...) {
      errors_.push_back("unknown exception");
    }
  }

  void note_error(const std::string& path, const std::error_code& ec) { errors_.push_back(path + ": " + ec.message()); }
  void note_errno(const std::string& path, int err) { note_error(path, std::error_code(err, std::generic_category())); }

  void walk_root() {
    recursive_ = policy_.is_recursive();
    skip_links_ = policy_.skip_symbolic_links();
    follow_links_ = policy_.follow_directory_links();
    const std::string root = to_utf8(policy_.get_root_dir());
    std::error_code ec;
    // The root is the caller's choice, so a link there is followed.
    const auto type = fs::status(root, ec).type();
    if (type == fs::file_type::directory)
      walk_inside(root, policy_.get_root_dir());
    else if (type == fs::file_type::not_found || ec)
      note_error(root, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    else
      act(policy_.on_object(policy_.get_root_dir(), false));
  }

  // Takes an answer; false once the walk is to end.
  bool act(std::uint32_t action) {
    if (action == CEnumObjectPLC::ACTION_STOP) stopped_ = true;
    return !stopped_;
  }

  // An entry as the directory listing gives it: its kind comes from the
  // listing itself where the file system says it, so most entries cost no
  // stat, and no path is made for a plain file.
  struct Entry {
    std::string name;
    unsigned char type;  // DT_LNK, DT_DIR, or another kind (an object that is no directory)
  };

  std::vector<Entry> entries_of(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      note_errno(dir, errno);
      return entries;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) note_errno(dir, errno);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          note_errno(dir + "/" + name, errno);
          continue;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      entries.push_back(Entry{name, type});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  void walk_entries(const std::string& dir, const std::wstring& dir_wide) {
    // Each child's paths are the parent's plus its name, in buffers reused
    // for the whole directory; the byte path only where a call needs it.
    std::wstring wide = dir_wide;
    if (wide.empty() || wide.back() != L'/') wide += L'/';
    const std::size_t base = wide.size();
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t path_base = path.size();
    for (const Entry& entry : entries_of(dir)) {
      // Named, not bound: clang 14 cannot capture a structured binding.
      const std::string& name = entry.name;
      const auto type = entry.type;
      if (stopped_) return;
      wide.resize(base);
      append_utf8(wide, name);
      auto full = [&]() -> const std::string& {
        path.resize(path_base);
        path += name;
        return path;
      };
      if (type == DT_LNK) {
        if (follow_links_ && enter_linked_dir(full(), wide)) continue;
        if (skip_links_) continue;
        struct stat st {};
        act(policy_.on_object(wide, ::stat(full().c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
      } else if (type == DT_DIR) {
        const std::uint32_t answer = policy_.on_dir(wide);
        if (answer == CEnumObjectPLC::ACTION_SKIP_DIR) continue;
        if (!act(answer) || !act(policy_.on_object(wide, true))) return;
        if (recursive_) walk_inside(std::string(full()), wide);
        if (stopped_ || !act(policy_.after_dir(wide))) return;
      } else {
        act(policy_.on_object(wide, false));
      }
    }
  }

  // A link to a directory walked as the directory; false when the link
  // leads elsewhere, so that it is handled as a link.
  bool enter_linked_dir(const std::string& path, const std::wstring& wide) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::uint32_t answer = policy_.on_dir(wide);
    if (answer == CEnumObjectPLC::ACTION_SKIP_DIR) return true;
    if (!act(answer) || !act(policy_.on_object(wide, true))) return true;
    if (recursive_) walk_inside(std::string(path), wide);
    if (!stopped_) act(policy_.after_dir(wide));
    return true;
  }

  // The entries of a directory, unless the walk is inside it already (a link loop).
  void walk_inside(const std::string& dir, const std::wstring& wide) {
    struct stat st {};
    // Without links followed the tree has no loop to guard against.
    if (!follow_links_ || ::stat(dir.c_str(), &st) != 0) return walk_entries(dir, wide);
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    if (!inside_.insert(id).second) return;
    walk_entries(dir, wide);
    inside_.erase(id);
  }

  CEnumObjectPLC& policy_;
  std::vector<std::string>& errors_;
  std::set<std::pair<dev_t, ino_t>> inside_;
  bool follow_links_ = false;
  bool recursive_ = true;
  bool skip_links_ = false;
  bool stopped_ = false;
};

}  // namespace

std::vector<std::string>& walk_directory(std::vector<std::string>& errors,
                                         const std::shared_ptr<CEnumObjectPLC>& policy) {
  if (!policy) {
    errors.push_back("no walk policy");
    return errors;
  }
  Walk(*policy, errors).run();
  return errors;
}

}  // namespace vorn
