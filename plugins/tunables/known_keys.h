#pragma once
// The keys of the tunables file (a_tunables.xml, b_tunables.xml) outside the
// monitor policies, for naming those nothing reads.
#include <string>
#include <vector>

namespace vorn::tunables {

// Entries in the form vorn::unknown_config_keys takes. The policies under
// <monitor> are data here: their loader names their unknown keys.
const std::vector<std::string>& tunables_config_keys();

}  // namespace vorn::tunables
