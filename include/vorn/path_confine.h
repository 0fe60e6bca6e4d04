#pragma once
// The one check of a relative path that comes from a peer, a record or a
// file before it is joined to a base directory. Opening beneath the base
// without following links out of it stays the caller's part.
#include <string>
#include <string_view>

#include "vorn/api.h"

namespace vorn {

enum class PathForm {
  // '/' separates; every other byte but NUL belongs to a name (records of this system).
  linux_form,
  // '/' and '\' separate, and a drive ("C:") or UNC start is rooted (records of a Windows host).
  windows_form,
  // '/' separates; a '\' or a drive prefix is refused, so that the path means
  // the same on either system (transfers and archives between hosts).
  portable,
};

// Why the path cannot name something beneath its base; empty when it can.
// Refused in every form: NUL, bytes that are not UTF-8, an absolute or rooted
// path, a ".." element; and unless base_allowed, a path that names the base
// itself (empty, or "." elements alone).
VORN_API std::string relative_path_fault(std::string_view path, PathForm form, bool base_allowed = false);

}  // namespace vorn
