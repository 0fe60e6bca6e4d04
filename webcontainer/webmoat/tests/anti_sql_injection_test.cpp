// The URL rules: where a URL is split, how texts and expressions match, and
// what the shipped default rule set catches and lets through.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "anti_sql_injection.h"
#include "fakes/staged_utility.h"

namespace pt = boost::property_tree;

namespace {

TEST(AntiSqlInjectionTest, UrlSplitsAtTheFirstQuestionMarkWhichStaysWithThePath) {
  struct Case {
    const char* url;
    const char* non_para;
    const char* para;
  } cases[] = {
      {"/a/b.php?id=1", "/a/b.php?", "id=1"},
      {"/a/b.php", "/a/b.php", ""},
      {"/a/b.php?", "/a/b.php?", ""},
      {"/a?x=1?y=2", "/a?", "x=1?y=2"},
      {"?", "?", ""},
      {"", "", ""},
      {"/a%3Fb?c=%27", "/a%3Fb?", "c=%27"},  // nothing is decoded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CAntiSQLInjection::url_part(c.url, false), c.non_para) << c.url;
    EXPECT_EQ(CAntiSQLInjection::url_part(c.url, true), c.para) << c.url;
  }
}

TEST(AntiSqlInjectionTest, TextsAndExpressionsMatchOnlyTheirOwnPart) {
  CAntiSQLInjection m(staged_utility());
  m.set_rules(true, {"php?"}, {"/admin/[0-9]+"}, {"DROP"}, {"or\\s+1=1"});
  struct Case {
    const char* url;
    bool non_para;
    bool para;
  } cases[] = {
      {"/a/b.php?id=1", true, false},         // the "?" belongs to the path part
      {"/a/b.php", false, false},             // no "?": the path rules see the whole URL
      {"/x?id=1 or 1=1", false, true},        // an expression is searched, not matched whole
      {"/x?DROP", false, true},
      {"/x?drop", false, false},              // texts are case-sensitive
      {"/x?", false, false},                  // empty parameter part matches nothing
      {"/x?a?DROP", false, true},             // the second "?" is part of the parameters
      {"/admin/12?q", true, false},
      {"/x?/admin/12", false, false},          // a path rule does not look at the parameters
      {"/DROP", false, false},                 // nor a parameter rule at the path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.match(c.url, false), c.non_para) << c.url;
    EXPECT_EQ(m.match(c.url, true), c.para) << c.url;
  }
}

TEST(AntiSqlInjectionTest, InactiveOrEmptyMatcherMatchesNothing) {
  CAntiSQLInjection inactive(staged_utility());
  inactive.set_rules(false, {"php?"}, {"."}, {"id"}, {"."});
  CAntiSQLInjection empty(staged_utility());
  empty.set_rules(true, {}, {}, {}, {});
  CAntiSQLInjection never_loaded(staged_utility());
  for (const char* url : {"/a/b.php?id=1", "/x", "?"}) {
    for (bool part : {false, true}) {
      EXPECT_FALSE(inactive.match(url, part)) << url;
      EXPECT_FALSE(empty.match(url, part)) << url;
      EXPECT_FALSE(never_loaded.match(url, part)) << url;
    }
  }
}

TEST(AntiSqlInjectionTest, RuleListsTakeItemsInOrderAndSkipEmptyAndOtherChildren) {
  pt::ptree node;
  std::istringstream in(
      "<r><item>a</item><item></item><item_regex>b+</item_regex><item_regex/><other>c</other>"
      "<item>d</item><ITEM>e</ITEM></r>");
  pt::read_xml(in, node);
  CAntiSQLInjection::text_list texts, patterns;
  CAntiSQLInjection::read_rule_list(node.get_child("r"), texts, patterns);
  EXPECT_EQ(texts, (CAntiSQLInjection::text_list{"a", "d"}));
  EXPECT_EQ(patterns, (CAntiSQLInjection::text_list{"b+"}));

  CAntiSQLInjection m(staged_utility());
  auto compiled = m.compile_patterns({"", "x", ""});
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].first, "x");
  EXPECT_THROW(m.compile_patterns({"(unclosed"}), std::exception);
}

// The rule set the template ships (switched on here) against URLs of the
// common injection forms, raw and percent-encoded, and ordinary ones.
TEST(AntiSqlInjectionTest, ShippedRuleSetCatchesCommonInjectionsAndPassesOrdinaryUrls) {
  pt::ptree tree;
  pt::read_xml(std::string(VORN_SOURCE_DIR) + "/cfg/tunables.xml", tree);
  const auto& rules = tree.get_child("product.program.web_container_module.anti_sql_injection");
  EXPECT_EQ(rules.get<int>("active"), 0) << "the template ships the rules switched off";
  CAntiSQLInjection::text_list npt, npp, pt_, pp;
  CAntiSQLInjection::read_rule_list(rules.get_child("non_para_url"), npt, npp);
  CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), pt_, pp);
  CAntiSQLInjection m(staged_utility());
  m.set_rules(true, npt, npp, pt_, pp);
  auto refused = [&](const std::string& url) { return m.match(url, false) || m.match(url, true); };

  for (const char* url : {
           "/index.php?id=1'%20OR%20'1'='1",
           "/index.php?id=1%27%20OR%20%271%27%3D%271",
           "/index.php?id=1' or 1=1--",
           "/index.php?user=admin'--",
           "/index.php?user=admin'%23",
           "/item.php?id=1+UNION+SELECT+user,pass+FROM+users",
           "/item.php?id=1%20union%20all%20select%201,2",
           "/item.php?id=-1/**/UNION/**/SELECT/**/1",
           "/item.php?id=1%20AND%201=1",
           "/item.php?id=1;DROP%20TABLE%20users",
           "/item.php?id=1%3B%20exec%20xp_cmdshell",
           "/item.php?id=1%20AND%20SLEEP(5)",
           "/item.php?id=1;WAITFOR%20DELAY%20'0:0:5'",
           "/item.php?id=(SELECT%20table_name%20FROM%20information_schema.tables)",
           "/item.php?v=@@version",
           "/shop/1'%20or%20'a'='a/view",
           "/shop/1%20union%20select%20password/view",
       })
    EXPECT_TRUE(refused(url)) << url;

  for (const char* url : {
           "/", "/index.html", "/index.php?id=1", "/search?q=O'Reilly+books",
           "/search?q=rock'n'roll", "/search?q=cats+and+dogs", "/search?q=this+or+that",
           "/blog/2024/05/reunion-selection.html", "/news?topic=union&page=2",
           "/sleep-well?tips=5", "/a.php?x=1&y=2&sort=desc", "/img/logo.png?v=3",
           "/search?q=don%27t+stop", "/search?q=1%3D1", "/docs/select.html?section=union",
       })
    EXPECT_FALSE(refused(url)) << url;
}

// The default rules of the template and of the demo against a corpus of
// injection strings and of ordinary query values (tests/sqli), each sent as
// the value of a query parameter exactly as a client puts it on the wire.
std::vector<std::string> query_values(const std::string& name) {
  std::ifstream in(std::string(VORN_SQLI_CORPUS) + "/" + name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

TEST(AntiSqlInjectionTest, DefaultRulesAgainstTheInjectionAndOrdinaryCorpora) {
  const auto attacks = query_values("attacks.txt"), ordinary = query_values("benign.txt");
  ASSERT_GT(attacks.size(), 400u);
  ASSERT_GT(ordinary.size(), 400u);
  std::vector<std::string> sets[2];
  int file = 0;
  for (const char* config : {"/cfg/tunables.xml", "/demo/a_tunables.xml"}) {
    pt::ptree tree;
    pt::read_xml(std::string(VORN_SOURCE_DIR) + config, tree);
    const auto& rules = tree.get_child("product.program.web_container_module.anti_sql_injection");
    CAntiSQLInjection::text_list npt, npp, pt_, pp;
    CAntiSQLInjection::read_rule_list(rules.get_child("non_para_url"), npt, npp);
    CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), pt_, pp);
    sets[file] = pp;
    sets[file].insert(sets[file].end(), npp.begin(), npp.end());
    ++file;
    CAntiSQLInjection m(staged_utility());
    m.set_rules(true, npt, npp, pt_, pp);
    auto refused = [&](const std::string& value) {
      const std::string url = "/item.php?q=" + value;
      return m.match(url, false) || m.match(url, true);
    };
    std::size_t caught = 0, flagged = 0;
    std::string missed, wrongly;
    for (const auto& v : attacks)
      if (refused(v))
        ++caught;
      else
        missed += "  " + v + "\n";
    for (const auto& v : ordinary)
      if (refused(v)) ++flagged, wrongly += "  " + v + "\n";
    const double hit = static_cast<double>(caught) / attacks.size(), wrong = static_cast<double>(flagged) / ordinary.size();
    std::cout << config << ": " << caught << " of " << attacks.size() << " injections refused (" << hit * 100 << "%), "
              << flagged << " of " << ordinary.size() << " ordinary values refused (" << wrong * 100 << "%)\n";
    EXPECT_GE(hit, 0.97) << config << " let through:\n" << missed;
    EXPECT_LE(wrong, 0.02) << config << " refused:\n" << wrongly;
  }
  EXPECT_EQ(sets[0], sets[1]) << "the demo runs the template's rules";
}

}  // namespace
