#pragma once
#include <boost/property_tree/ptree.hpp>
#include <memory>

#include "vorn/log.h"
#include "vorn/smart_sync_cfg.h"
#include "vorn/utility.h"

namespace vorn::tunables {

// The construction values: 10000, 180000, off, 100000, 30000, 180000, 1000.
std::shared_ptr<CSmartSyncCfg> make_smart_sync_cfg();

// Built from an item's smart_sync sub-tree; a child that fails is logged and
// skipped, so the parse itself never fails and no number becomes 0.
std::shared_ptr<CSmartSyncCfg> parse_smart_sync_cfg(const boost::property_tree::ptree& node,
                                                    CUtility& utility, CLog& log);

}  // namespace vorn::tunables
