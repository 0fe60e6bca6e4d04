#pragma once

#include <string>
#include <vector>

namespace vorn::shield {

// Every directory under root (root itself not included), without following
// links. A directory that cannot be read — removed while the walk runs, say —
// is left out on its own: the rest of the tree is still walked, since a
// directory missing from the result loses its marks.
std::vector<std::string> directories_under(const std::string& root);

}  // namespace vorn::shield
