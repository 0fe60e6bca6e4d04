#pragma once
// File-object records of real files, as the engine would fill them, for the
// tests and the programs that build trees.
#include <filesystem>
#include <string>

#include "file_obj_info_impl.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace vorn::testing {

// The object at root/rel as it stands on disk; a link counts as a directory
// when link_is_dir says so.
inline CFileObjInfoPtr record_of_file(const CGlobalClsPtr& registry, const std::filesystem::path& root,
                                      const std::string& rel, bool link_is_dir = false) {
  namespace fs = std::filesystem;
  auto r = vorn::tunables::make_file_obj_info(registry, vorn::from_fs_path(root));
  r->set_relative_path(vorn::from_utf8(rel));
  const fs::path full = root / rel;
  auto st = fs::symlink_status(full);
  if (!fs::exists(st)) {
    r->mark_not_exist();
    return r;
  }
  const bool link = fs::is_symlink(st);
  r->set_is_dir(link ? link_is_dir : fs::is_directory(st));
  auto u = registry->get_utility();
  r->set_attributes(u->util_get_attributes(vorn::from_fs_path(full)));
  r->set_create_time(u->util_get_create_time(vorn::from_fs_path(full)));
  r->set_modify_time(u->util_get_modify_time(vorn::from_fs_path(full)));
  r->set_security_data(u->util_get_security_data(vorn::from_fs_path(full), false));
  if (link) {
    r->set_symlink_target(vorn::from_fs_path(fs::read_symlink(full)));
  } else if (fs::is_regular_file(st)) {
    r->set_size(fs::file_size(full));
    r->set_file_hash(registry->get_crypto()->crypto_hash_file(vorn::from_fs_path(full), 4));
  }
  return r;
}

}  // namespace vorn::testing
