// docs/configuration.md says it describes every setting: each key of the
// shipped configuration files is named there.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// The names the document writes as code, outside its command blocks, with a
// tag's brackets taken off (`<monitor>` names monitor).
std::set<std::string> named_in(const fs::path& doc) {
  std::ifstream in(doc);
  std::set<std::string> names;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("```") != std::string::npos) {
      in_block = !in_block;
      continue;
    }
    if (in_block) continue;
    static const std::regex code("`([^`]+)`");
    for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (name.size() > 2 && name.front() == '<' && name.back() == '>')
        name = name.substr(1, name.size() - 2);
      names.insert(name);
    }
  }
  return names;
}

// The keys of a configuration file: each element without elements below it;
// the entries of a list of rules (item, item_regex) stand for their list.
void keys_of(const pt::ptree& node, const std::string& path, std::set<std::string>& out) {
  bool leaf = true;
  for (const auto& [tag, child] : node) {
    if (tag == "<xmlcomment>" || tag == "<xmlattr>") continue;
    leaf = false;
    if (tag.rfind("item", 0) == 0 && tag != "item") {
      out.insert(path);
      continue;
    }
    keys_of(child, path.empty() ? tag : path + "." + tag, out);
  }
  if (leaf && !path.empty()) out.insert(path);
}

}  // namespace

TEST(SettingsDocument, NamesEveryKeyOfTheShippedFiles) {
  const fs::path source = VORN_SOURCE_DIR;
  const std::set<std::string> named = named_in(source / "docs" / "configuration.md");
  ASSERT_GT(named.size(), 100u) << "the document was not read";
  for (const char* file : {"a_cfg.xml", "tunables.xml"}) {
    pt::ptree tree;
    pt::read_xml((source / "cfg" / file).string(), tree, pt::xml_parser::trim_whitespace);
    std::set<std::string> keys;
    keys_of(tree, "", keys);
    ASSERT_GT(keys.size(), 5u) << file;
    std::ostringstream missing;
    for (const auto& key : keys) {
      // Named in full, or below product, or below product.program, as the document's tables name them.
      const std::string below_product = key.rfind("product.", 0) == 0 ? key.substr(8) : key;
      const std::string below_program =
          key.rfind("product.program.", 0) == 0 ? key.substr(16) : below_product;
      if (!named.count(key) && !named.count(below_product) && !named.count(below_program))
        missing << "\n  " << key;
    }
    EXPECT_EQ(missing.str(), "") << file << ": keys docs/configuration.md does not name:";
  }
}
