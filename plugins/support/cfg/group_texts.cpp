// The texts of the groups of a port-defender policy.
#include "cfg_ext.h"

namespace vorn::cfg {

namespace {
// Text made only of blanks gives an empty string; without the early return, npos as a start
// position would make substr throw.
std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}
}  // namespace

void group_texts(const boost::property_tree::ptree& group, std::vector<std::string>& plain,
                 std::vector<std::string>* regexes) {
  bool children = false;
  for (const auto& [name, child] : group) {
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    // Set before the empty test, so a group whose children are all blank yields nothing instead of
    // falling back to its own text.
    children = true;
    std::string text = trimmed(child.data());
    if (text.empty()) continue;
    (regexes && name == "regex" ? *regexes : plain).push_back(std::move(text));
  }
  if (children) return;
  std::string entry;
  // The appended comma closes the last entry: "80, 443;" gives "80" and "443", and the empty rest
  // is dropped.
  for (char c : group.data() + ",") {
    if (c != ',' && c != ';') {
      entry += c;
      continue;
    }
    if (std::string text = trimmed(entry); !text.empty()) plain.push_back(std::move(text));
    entry.clear();
  }
}

}  // namespace vorn::cfg
