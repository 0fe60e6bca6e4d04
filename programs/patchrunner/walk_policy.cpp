#include "walk_policy.h"

#include <filesystem>

#include "vorn/text.h"

CEnumObjectPLCImpl::CEnumObjectPLCImpl(const CGlobalClsPtr& registry, const std::wstring& program_path,
                                       const std::wstring& root, bool recursive, bool stop)
    : program_dir_(vorn::from_fs_path(vorn::to_fs_path(program_path).parent_path())),
      program_path_(program_path),
      root_(root),
      recursive_(recursive),
      stop_(stop),
      kernel_(std::make_shared<CAutoUpdateKernel>(registry, program_path)) {}

std::uint32_t CEnumObjectPLCImpl::on_dir(const std::wstring& dir) {
  // By what the paths name, not how they are spelt ("./update", "a/../update").
  std::error_code ec;
  const bool own = std::filesystem::equivalent(vorn::to_fs_path(dir), vorn::to_fs_path(program_dir_), ec);
  return own || dir == program_dir_ ? ACTION_SKIP_DIR : ACTION_GO_ON;
}

std::uint32_t CEnumObjectPLCImpl::on_object(const std::wstring& path, bool) {
  if (path == program_path_) return ACTION_GO_ON;
  // The set is checked and applied as a whole once the walk is over.
  // Exactly ".bin": another case is no package.
  if (vorn::to_fs_path(path).extension() == ".bin") kernel_->add_package(path);
  return ACTION_GO_ON;
}
