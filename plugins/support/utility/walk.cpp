// The recursive enumerator (util_walk_tree); the order and the answers it honours
// are described in vorn/enum_object_plc.h.
#include <sys/stat.h>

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

  void note_error(const fs::path& p, const std::error_code& ec) {
    errors_.push_back(p.string() + ": " + ec.message());
  }

  void walk_root() {
    recursive_ = policy_.is_recursive();
    skip_links_ = policy_.skip_symbolic_links();
    follow_links_ = policy_.follow_directory_links();
    const fs::path root = to_fs_path(policy_.get_root_dir());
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

  // An entry as the directory listing gives it: the kind comes from the
  // listing itself where the file system says it, so most entries cost no stat.
  struct Entry {
    std::string name;
    fs::directory_entry entry;
  };

  std::vector<Entry> entries_of(const fs::path& dir) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(Entry{it->path().filename().native(), *it});
    if (ec) note_error(dir, ec);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  void walk_entries(const fs::path& dir, const std::wstring& dir_wide) {
    std::wstring wide = dir_wide;
    if (wide.empty() || wide.back() != L'/') wide += L'/';
    const std::size_t base = wide.size();
    for (const auto& [name, entry] : entries_of(dir)) {
      if (stopped_) return;
      const fs::path& path = entry.path();
      wide.resize(base);
      wide += from_utf8(name);
      std::error_code ec;
      const bool link = entry.is_symlink(ec);
      if (ec) {
        note_error(path, ec);
        continue;
      }
      if (link && follow_links_ && enter_linked_dir(path, wide)) {
        continue;
      } else if (link) {
        if (skip_links_) continue;
        std::error_code ignored;
        act(policy_.on_object(wide, fs::is_directory(path, ignored)));
      } else if (entry.is_directory(ec) && !ec) {
        const std::uint32_t answer = policy_.on_dir(wide);
        if (answer == CEnumObjectPLC::ACTION_SKIP_DIR) continue;
        if (!act(answer) || !act(policy_.on_object(wide, true))) return;
        if (recursive_) walk_inside(path, wide);
        if (stopped_ || !act(policy_.after_dir(wide))) return;
      } else if (ec) {
        note_error(path, ec);
      } else {
        act(policy_.on_object(wide, false));
      }
    }
  }

  // A link to a directory walked as the directory; false when the link
  // leads elsewhere, so that it is handled as a link.
  bool enter_linked_dir(const fs::path& path, const std::wstring& wide) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    const std::uint32_t answer = policy_.on_dir(wide);
    if (answer == CEnumObjectPLC::ACTION_SKIP_DIR) return true;
    if (!act(answer) || !act(policy_.on_object(wide, true))) return true;
    if (recursive_) walk_inside(path, wide);
    if (!stopped_) act(policy_.after_dir(wide));
    return true;
  }

  // The entries of a directory, unless the walk is inside it already (a link loop).
  void walk_inside(const fs::path& dir, const std::wstring& wide) {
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
