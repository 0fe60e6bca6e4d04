#include "path_helpers.h"

#include <fcntl.h>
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
  std::error_code ec;
  const auto parent = resolved(vorn::to_fs_path(full).parent_path(), ec);
  if (ec) return {};
  const auto root = resolved(vorn::to_fs_path(base), ec);
  if (ec || !cfg.cfg_is_path_under(vorn::from_fs_path(root), vorn::from_fs_path(parent))) return {};
  return full;
}

}  // namespace vorn::tunables
