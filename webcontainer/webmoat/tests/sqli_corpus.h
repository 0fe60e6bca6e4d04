#pragma once
// The URL rules as a configuration file carries them, and the project's sets
// of query strings as the rules meet them: shared by the rules' tests and
// their bench.
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "anti_sql_injection.h"

namespace vorn::testing {

// The rule lists of an anti_sql_injection node, as a configuration load reads them.
struct RuleLists {
  CAntiSQLInjection::text_list non_para_texts, non_para_patterns, para_texts, para_patterns;
};
inline RuleLists read_rule_lists(const boost::property_tree::ptree& rules) {
  RuleLists r;
  CAntiSQLInjection::read_rule_list(rules.get_child("non_para_url"), r.non_para_texts, r.non_para_patterns);
  CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), r.para_texts, r.para_patterns);
  return r;
}

// A set's lines as the rules meet them: query values as /item.php?q=<value>,
// whole URLs (lines that start with "/") as they are; "#" lines are comments.
inline std::vector<std::string> corpus_urls(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line[0] == '/' ? line : "/item.php?q=" + line);
  return out;
}

}  // namespace vorn::testing
