#pragma once
#include <memory>
#include <string>

#include "vorn/file_obj_info.h"
#include "vorn/global_cls.h"

namespace vorn::tunables {

// A new, empty record whose relative paths are taken under root_dir.
std::shared_ptr<CFileObjInfo> make_file_obj_info(const CGlobalClsPtr& registry, const std::wstring& root_dir);

}  // namespace vorn::tunables
