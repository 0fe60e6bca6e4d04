#pragma once
// The utility plug-in as the staged program directory ships it, loaded once
// per test program.
#include <memory>

#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

inline std::shared_ptr<CUtility> staged_utility() {
  static std::shared_ptr<CGlobalClsImp> registry = [] {
    auto r = std::make_shared<CGlobalClsImp>();
    r->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    r->load_plugin("utility");
    return r;
  }();
  return registry->get_utility();
}
