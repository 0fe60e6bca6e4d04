#include "path_helpers.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "vorn/text.h"
#include "vorn/unique_fd.h"

namespace vorn::tunables {

namespace {

// The path with every link resolved, as std::filesystem::weakly_canonical
// gives it; for a directory that exists, from the one open of it (its name
// as the kernel holds it), not a look at every element of the path.
std::filesystem::path resolved(const std::filesystem::path& path, std::error_code& ec) {
  vorn::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    char name[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
    // A directory removed meanwhile reads "... (deleted)": looked at element by element then.
    const std::string_view text(name, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof name && text.front() == '/' &&
        !text.ends_with(" (deleted)")) {
      ec.clear();
      return std::filesystem::path(std::string(text));
    }
  }
  return std::filesystem::weakly_canonical(path, ec);
}

// The parent directories of relative, joined to base as text, reached from
// base without leaving it: by "..", an absolute link or a link leading out.
// Then the parent lies under base however both are resolved. False leaves
// the answer to the slower look at the resolved names: a parent not made
// yet, an absolute link back inside, a join that is not plain text.
bool parent_beneath(const std::wstring& base, const std::wstring& relative, const std::wstring& full) {
  std::wstring_view rel(relative);
  if (!base.empty() && base.back() == L'/' && rel.starts_with(L'/')) rel.remove_prefix(1);
  if (base.empty() || rel.empty() || rel.front() == L'/' || rel.find(L'\0') != std::wstring_view::npos ||
      full.size() != base.size() + (base.back() == L'/' ? 0 : 1) + rel.size() ||
      std::wstring_view(full).substr(full.size() - rel.size()) != rel || !full.starts_with(base))
    return false;
  vorn::UniqueFd root(::open(vorn::to_utf8(base).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return false;
  const std::size_t slash = rel.find_last_of(L'/');
  if (slash == std::wstring_view::npos) return true;  // base itself, just opened
  const std::string parent = vorn::to_utf8(std::wstring(rel.substr(0, slash)));
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  vorn::UniqueFd dir(static_cast<int>(::syscall(SYS_openat2, root.get(), parent.c_str(), &how, sizeof how)));
  return dir.get() >= 0;
}

}  // namespace

std::wstring& path_join(std::wstring& p, const std::wstring& name) {
  if (!p.empty() && p.back() != L'/' && (name.empty() || name.front() != L'/')) p += L'/';
  p += name;
  return p;
}

// The fixed names are plain ASCII, so UTF-8 is the file-name code page for them.
std::wstring& path_join(std::wstring& p, const std::string& name) {
  return path_join(p, vorn::from_utf8(name));
}

std::wstring& path_join_if_not_empty(std::wstring& p, const std::string& name) {
  return name.empty() ? p : path_join(p, name);
}

std::wstring& append_ori_ext(std::wstring& p) {
  return p += L".ori";
}

std::wstring& append_candidate_ext(std::wstring& p) {
  return p += L".candidate";
}

std::wstring join_under(CUtility& utility, CCfg& cfg, const std::wstring& base,
                        const std::wstring& relative) {
  const std::wstring full = utility.util_join_path(base, relative);
  if (!cfg.cfg_is_path_under(base, full)) return {};
  if (relative.empty()) return full;
  // A link among the parent directories must not lead out either; the object
  // itself may be a link, which its reader does not follow.
  if (parent_beneath(base, relative, full)) return full;
  std::error_code ec;
  const auto parent = resolved(vorn::to_fs_path(full).parent_path(), ec);
  if (ec) return {};
  const auto root = resolved(vorn::to_fs_path(base), ec);
  if (ec || !cfg.cfg_is_path_under(vorn::from_fs_path(root), vorn::from_fs_path(parent))) return {};
  return full;
}

}  // namespace vorn::tunables
