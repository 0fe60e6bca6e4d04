#pragma once
// A registry with the staged utility, cfg and crypto plug-ins loaded into a
// throw-away program directory, and fakes in every other holder. A plug-in
// publishes once per process, so all tests of one binary share this registry;
// they may rewrite its cfg/ files (and call cfg_refresh) between them.
#include <memory>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"

namespace vorn::testing {

struct SupportRegistry {
  TempProgramDir dir;
  CGlobalClsPtr registry;
  std::shared_ptr<FakeLog> log;
  std::shared_ptr<FakeLocale> locale;
  std::shared_ptr<FakeDeedbook> deedbook;
};

SupportRegistry& support_registry();

}  // namespace vorn::testing
