#pragma once
// The keys of the main configuration (a_cfg.xml or b_cfg.xml) that the
// product and its programs read, for naming those nothing reads.
#include <string>
#include <vector>

namespace vorn::cfg {

// Entries in the form vorn::unknown_config_keys takes.
const std::vector<std::string>& main_config_keys();

}  // namespace vorn::cfg
