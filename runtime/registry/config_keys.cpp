/*
 * Finds the elements of a parsed configuration tree that no known entry covers, and words the line
 * that reports them. The known entries are dotted paths, split once into elements; walk then
 * descends the tree with one shared `path` as its position and asks fit how each entry relates to
 * it. An element that nothing fits is reported by its dotted path and not descended into, so a
 * misspelled section gives one name and not one for each child.
 */
#include "vorn/config_keys.h"

#include <fnmatch.h>

#include <boost/property_tree/ptree.hpp>

namespace vorn {

namespace {

// Empty elements are kept: "a..b" gives "a", "", "b". For the last element `dot` is npos, and
// substr cuts the huge count down to the end of the text.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const auto dot = path.find('.', from);
    parts.push_back(path.substr(from, dot - from));
    if (dot == std::string::npos) return parts;
    from = dot + 1;
  }
}

// Only a '*' turns the pattern into a wildcard; one with just '?' or '[' is compared literally.
bool element_matches(const std::string& pattern, const std::string& name) {
  return pattern == name || (pattern.find('*') != std::string::npos &&
                             ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0);
}

// With the entry "a.b.**", the path "a" is above, "a.b" and "a.b.c" are data, and "x" is none.
// With the entry "a.b", the path "a.b" is key.
enum class Fit { none, above, key, data };

// How an entry fits the path of an element.
Fit fit(const std::vector<std::string>& entry, const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i == entry.size()) return Fit::none;
    if (entry[i] == "**") return Fit::data;
    if (!element_matches(entry[i], path[i])) return Fit::none;
  }
  if (path.size() == entry.size()) return Fit::key;
  // The path is shorter than the entry here, so the index is in range.
  return entry[path.size()] == "**" ? Fit::data : Fit::above;
}

void walk(const boost::property_tree::ptree& node, std::vector<std::string>& path,
          const std::vector<std::vector<std::string>>& known, std::vector<std::string>& unknown) {
  for (const auto& [tag, child] : node) {
    // property_tree keeps comments and attributes as child nodes with these tags; they are not
    // settings.
    if (tag == "<xmlcomment>" || tag == "<xmlattr>") continue;
    path.push_back(tag);
    Fit best = Fit::none;
    for (const auto& entry : known) {
      const Fit f = fit(entry, path);
      if (f == Fit::data) {
        best = f;
        break;
      }
      if (f != Fit::none) best = f;
    }
    // Above and key both descend, so which of them `best` holds makes no difference. Children of a
    // key are checked as well: with only "a.b" known, "a.b.c" is reported.
    if (best == Fit::none) {
      std::string name;
      for (const auto& part : path) name += (name.empty() ? "" : ".") + part;
      unknown.push_back(name);
    } else if (best != Fit::data) {
      walk(child, path, known, unknown);
    }
    path.pop_back();
  }
}

}  // namespace

std::vector<std::string> unknown_config_keys(const boost::property_tree::ptree& tree,
                                             const std::vector<std::string>& known) {
  std::vector<std::vector<std::string>> entries;
  entries.reserve(known.size());
  for (const auto& entry : known) entries.push_back(split(entry));
  std::vector<std::string> path, unknown;
  walk(tree, path, entries, unknown);
  return unknown;
}

// An empty `keys` still yields the sentence, only without names, so call this when there is
// something to report.
std::string unknown_keys_line(const std::string& subject, const std::vector<std::string>& keys,
                              const std::string& of_what) {
  std::string names;
  for (const auto& key : keys) names += (names.empty() ? "" : ", ") + key;
  return subject + ": unknown setting(s) " + names +
         " ignored (misspelled? docs/configuration.md lists the settings " + of_what + ")";
}

}  // namespace vorn
