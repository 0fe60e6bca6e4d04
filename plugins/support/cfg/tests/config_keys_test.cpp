// Naming the keys of a configuration file that nothing reads: the walk over a
// file, the tables of the main configuration and of the tunables file held
// against the shipped files, the document and the code that reads them, and
// the cfg plug-in's answer for a file with misspelled keys.
#include "vorn/config_keys.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../../../tunables/known_keys.h"
#include "fakes/program_dir.h"
#include "known_keys.h"
#include "vorn/cfg.h"
#include "vorn/config_xml.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

const fs::path kSource = VORN_SOURCE_DIR;

pt::ptree tree_of(const std::string& xml) {
  return vorn::read_config_xml(xml, "test", pt::xml_parser::trim_whitespace);
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : " ") + key;
  return out;
}

TEST(ConfigKeys, UnknownElementsAreNamedByTheirPathOnceAndDataIsNotKeys) {
  const std::vector<std::string> known{"p.a", "p.s.b", "p.pool_*.n", "p.list.**", "p.e.*.k", "p.e.*.g.**"};
  const struct {
    const char* xml;
    const char* unknown;
  } cases[] = {
      {"<p><a>1</a><s><b>2</b></s></p>", ""},
      {"<p><!-- note --><a x=\"1\">1</a></p>", ""},
      {"<p><aa>1</aa><s><b>2</b><c>3</c></s></p>", "p.aa p.s.c"},
      // Below an unknown element nothing more is named.
      {"<p><t><u>1</u><v>2</v></t></p>", "p.t"},
      {"<q><a>1</a></q>", "q"},
      {"<p><pool_1><n>1</n></pool_1><pool_x><m>2</m></pool_x><pool><n>1</n></pool></p>", "p.pool_x.m p.pool"},
      // A list's entries, whatever their names, and a group's, are data.
      {"<p><list><item>1</item><item_regex>2</item_regex><new>3</new><x><y/></x></list></p>", ""},
      {"<p><e><mine><k>1</k><g><i>1</i><j/></g><kk>2</kk></mine><yours><g>8,9</g></yours></e></p>",
       "p.e.mine.kk"},
      // A known key holds no keys of its own.
      {"<p><a><b>1</b></a></p>", "p.a.b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(vorn::unknown_config_keys(tree_of(c.xml), known)), c.unknown) << c.xml;
  EXPECT_EQ(vorn::unknown_keys_line("Main configuration /x/a_cfg.xml", {"p.aa", "p.s.c"}, "of this file"),
            "Main configuration /x/a_cfg.xml: unknown setting(s) p.aa, p.s.c ignored (misspelled? "
            "docs/configuration.md lists the settings of this file)");
}

const std::vector<std::string>& table_of(const std::string& file) {
  return file.find("tunables") != std::string::npos ? vorn::tunables::tunables_config_keys()
                                                    : vorn::cfg::main_config_keys();
}

// No false report: every key the shipped files hold is known.
TEST(ConfigKeys, ShippedFilesHoldNoUnknownKey) {
  std::size_t files = 0;
  for (const char* dir : {"cfg", "demo"})
    for (const auto& entry : fs::directory_iterator(kSource / dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".xml" || name == "httpd.conf") continue;
      ++files;
      const auto tree = vorn::read_config_xml_file(entry.path(), pt::xml_parser::trim_whitespace);
      EXPECT_EQ(joined(vorn::unknown_config_keys(tree, table_of(name))), "") << entry.path();
    }
  EXPECT_GE(files, 6u);
}

// A key is known when a file holding it alone gives nothing unknown; a name
// built at run time (ending in '.' or '_') when an entry begins with it.
bool known_by_a_table(const std::string& key) {
  for (const auto* table : {&vorn::cfg::main_config_keys(), &vorn::tunables::tunables_config_keys()}) {
    if (key.back() == '.' || key.back() == '_') {
      for (const auto& entry : *table)
        if (entry.rfind(key, 0) == 0) return true;
      continue;
    }
    pt::ptree tree;
    tree.put(pt::ptree::path_type(key, '.'), "1");
    if (vorn::unknown_config_keys(tree, *table).empty()) return true;
  }
  return false;
}

// No false report: every key the code reads by name from either file is in a
// table. The update list and the relay's own file are other files.
TEST(ConfigKeys, EveryKeyTheCodeReadsIsKnown) {
  static const std::regex literal("\"(product\\.[A-Za-z0-9_.]*)");
  std::size_t keys = 0;
  std::ostringstream missing;
  for (const char* dir : {"plugins", "programs", "runtime", "webcontainer", "include", "platform"})
    for (const auto& entry : fs::recursive_directory_iterator(kSource / dir)) {
      const std::string path = entry.path().string();
      if (path.find("/tests/") != std::string::npos || path.find("/bench/") != std::string::npos ||
          (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
        continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
          const std::string key = (*it)[1];
          if (key == "product." || key.rfind("product.update_list", 0) == 0 ||
              key.rfind("product.net_data_redirect", 0) == 0)
            continue;
          ++keys;
          if (!known_by_a_table(key)) missing << "\n  " << key << " (" << path << ")";
        }
    }
  EXPECT_GT(keys, 150u) << "the sources were not read";
  EXPECT_EQ(missing.str(), "") << "keys read by name that no table knows:";
}

// The kernel's own settings (sysctl names) that the documents quote.
bool is_kernel_setting(const std::string& name) {
  for (const char* prefix : {"fs.fanotify.", "fs.inotify.", "user.max_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// No false report: every dotted key the documents name is known, below
// product, product.program or the web-container module's settings, except a
// policy's and the relay's; file names are not keys.
TEST(ConfigKeys, EveryKeyTheDocumentsNameIsKnown) {
  static const std::regex code("`([a-z][a-z0-9_]*(\\.[a-z0-9_]+)+)`");
  static const std::regex file_name(
      ".*\\.(xml|log|out|status|lck|db|md|pem|key|ori|default|pending|service|so|sh|mc|txt|h|cmake|html|conf|"
      "exe)$");
  static const char* const kOfAPolicy[] = {"evidence.active", "evidence.sql_cfg.connector"};
  for (const char* document : {"docs/configuration.md", "README.md"}) {
    std::ifstream in(kSource / document);
    std::size_t keys = 0;
    std::ostringstream missing;
    for (std::string line; std::getline(in, line);)
      for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (std::regex_match(name, file_name) ||
            std::find(std::begin(kOfAPolicy), std::end(kOfAPolicy), name) != std::end(kOfAPolicy) ||
            name.rfind("product.net_data_redirect", 0) == 0 || is_kernel_setting(name))
          continue;
        ++keys;
        if (!known_by_a_table(name) && !known_by_a_table("product." + name) &&
            !known_by_a_table("product.program." + name) &&
            !known_by_a_table("product.program.web_container_module." + name))
          missing << "\n  " << name;
      }
    EXPECT_GT(keys, 10u) << document << " was not read";
    EXPECT_EQ(missing.str(), "") << "keys " << document << " names that no table knows:";
  }
}

// What the start names: misspelled keys, in the file's order, and none of
// those read under names built at run time.
TEST(ConfigKeys, CfgNamesTheMisspelledKeysOfTheMainConfiguration) {
  vorn::testing::TempProgramDir dir;
  dir.write_cfg(
      "<exit_delay>2</exit_delay><ipc><a_port>0</a_port><max_conections_per_user>3</max_conections_per_user>"
      "</ipc><newsgull><wechat><template_2>t</template_2></wechat></newsgull><transfer><block_size>9</"
      "block_size>"
      "</transfer><anti_virus><result_text_3>x</result_text_3><pool><max_threads>2</max_threads></pool>"
      "</anti_virus><update><schedules><nightly><interval_s>60</interval_s><intreval_s>1</intreval_s></"
      "nightly>"
      "</schedules></update><exclusion><item>.log</item></exclusion>");
  auto registry = std::make_shared<CGlobalClsImp>();
  registry->get_program_dir() = vorn::from_fs_path(dir.path());
  registry->load_plugin("cfg");
  auto cfg = registry->get_cfg();
  EXPECT_EQ(
      cfg->cfg_unknown_keys(),
      (std::vector<std::string>{"product.program.exit_delay", "product.program.ipc.max_conections_per_user",
                                "product.program.update.schedules.nightly.intreval_s"}));
  dir.write_cfg("<exit_delay_s>2</exit_delay_s>");
  cfg->cfg_refresh();
  EXPECT_TRUE(cfg->cfg_unknown_keys().empty());
}

}  // namespace
