/*
 * Declares the factory that hands out the restore-request codec behind its interface.
 */
#pragma once
#include <memory>

#include "vorn/global_cls.h"
#include "vorn/wrrf.h"

namespace vorn::tunables {

std::shared_ptr<CWRRF> make_wrrf(const CGlobalClsPtr& registry);

}  // namespace vorn::tunables
