#pragma once
// The keys of a configuration file that nothing reads. A misspelled key is
// otherwise silent: its setting keeps a default the administrator did not
// choose. Each reader of a file keeps the table of the keys it knows.
#include <boost/property_tree/ptree_fwd.hpp>
#include <string>
#include <vector>

#include "vorn/api.h"

namespace vorn {

// The elements of tree no entry of known names, as dotted paths below the
// tree's root, in the file's order; below an unknown element nothing more is
// named. An entry is a dotted path whose elements may hold '*' (any text);
// a last element "**" makes everything below its parent data, not keys (rule
// lists, entries named by the administrator). Every element above a known
// entry is known. Comments and attributes are not keys.
VORN_API std::vector<std::string> unknown_config_keys(const boost::property_tree::ptree& tree,
                                                      const std::vector<std::string>& known);

// The line that names them: "<subject>: unknown setting(s) a, b ignored
// (misspelled? docs/configuration.md lists the settings <of_what>)".
VORN_API std::string unknown_keys_line(const std::string& subject, const std::vector<std::string>& keys,
                                       const std::string& of_what);

}  // namespace vorn
