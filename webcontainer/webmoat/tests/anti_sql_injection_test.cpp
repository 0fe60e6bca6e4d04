// The URL rules: where a URL is split, how texts and expressions match, and
// what the shipped default rule set catches and lets through.
#include "anti_sql_injection.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <future>
#include <iostream>

#include "fakes/fakes.h"
#include "fakes/staged_utility.h"
#include "sqli_corpus.h"

namespace pt = boost::property_tree;
using vorn::testing::await_ready;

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
      {"/a/b.php?id=1", true, false},   // the "?" belongs to the path part
      {"/a/b.php", false, false},       // no "?": the path rules see the whole URL
      {"/x?id=1 or 1=1", false, true},  // an expression is searched, not matched whole
      {"/x?DROP", false, true},
      {"/x?drop", false, false},   // texts are case-sensitive
      {"/x?", false, false},       // empty parameter part matches nothing
      {"/x?a?DROP", false, true},  // the second "?" is part of the parameters
      {"/admin/12?q", true, false},
      {"/x?/admin/12", false, false},  // a path rule does not look at the parameters
      {"/DROP", false, false},         // nor a parameter rule at the path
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
}

// Expressions keep their meaning: searched anywhere in the part unless
// anchored, case as written unless (?i) says otherwise, over bytes (a URL's
// bytes need not be UTF-8).
TEST(AntiSqlInjectionTest, ExpressionsAreSearchedOverBytesWithTheirOwnCaseFlags) {
  struct Case {
    const char* pattern;
    std::string part;
    bool match;
  } cases[] = {
      {"b+", "abbbc", true},
      {"^id=", "id=1", true},
      {"^id=", "x=1&id=1", false},
      {"1$", "id=1", true},
      {"1$", "id=12", false},
      {"DROP", "x=drop", false},
      {"(?i)union\\s+select", "1 UNION  sElEct 2", true},
      {"(?i)\\bor\\b", "a OR b", true},
      {"(?i)\\bor\\b", "color", false},
      {"caf\xE9", "q=caf\xE9", true},
      {"a.b", std::string("a\xFF") + "b", true},
      {"/\\*.*?\\*/", "x/**/y", true},
  };
  for (const auto& c : cases) {
    CAntiSQLInjection m(staged_utility());
    EXPECT_TRUE(m.set_rules(true, {}, {}, {}, {c.pattern}).empty()) << c.pattern;
    EXPECT_EQ(m.match("/x?" + c.part, true), c.match) << c.pattern << " in " << c.part;
  }
}

// What RE2 cannot take drops that rule alone, named with the reason, in the
// order of the lists; the rules around it match.
TEST(AntiSqlInjectionTest, RulesTheEngineCannotTakeAreDroppedAndNamed) {
  std::string too_large;
  for (int i = 0; i < 500; ++i) too_large += "[a-z]{1000}";
  const CAntiSQLInjection::text_list para = {"(a)\\1",  "x(?=y)",  "x(?!y)",  "(?<=a)b",
                                             "(?<!a)b", "(?>a+)b", "a++",     "(unclosed",
                                             "[z-a]",   "\\Z",     too_large, "sleep\\("};
  CAntiSQLInjection m(staged_utility());
  const auto dropped = m.set_rules(true, {"admin.php?"}, {"(?i)adm(?=in)"}, {"DROP"}, para);
  ASSERT_EQ(dropped.size(), para.size());
  EXPECT_FALSE(dropped[0].parameter_part);
  EXPECT_EQ(dropped[0].text, "(?i)adm(?=in)");
  EXPECT_EQ(dropped[0].why, "invalid perl operator: (?=");
  for (std::size_t i = 1; i < dropped.size(); ++i) {
    EXPECT_TRUE(dropped[i].parameter_part && dropped[i].expression);
    EXPECT_EQ(dropped[i].text, para[i - 1]);
    EXPECT_FALSE(dropped[i].why.empty());
  }
  EXPECT_EQ(dropped[1].why, "invalid escape sequence: \\1");
  EXPECT_EQ(dropped[11].why, "pattern too large - compile failed");
  EXPECT_TRUE(m.match("/admin.php?x", false));
  EXPECT_TRUE(m.match("/a?DROP", true));
  EXPECT_TRUE(m.match("/a?id=sleep(5)", true));
  EXPECT_FALSE(m.match("/a?xy", true));
}

// A backtracking matcher takes time exponential in the URL's length for
// nested repetition: the first shipped expression nests a comment inside a
// repetition, so a quote and a few dozen empty comments held a web server's
// worker for hours. Each case here is answered long before the limit.
TEST(AntiSqlInjectionTest, NestedRepetitionIsAnsweredInTimeLinearInTheUrl) {
  pt::ptree tree;
  pt::read_xml(std::string(VORN_SOURCE_DIR) + "/cfg/tunables.xml", tree);
  const auto& rules = tree.get_child("product.program.web_container_module.anti_sql_injection");
  CAntiSQLInjection::text_list npt, npp, pt_, pp;
  CAntiSQLInjection::read_rule_list(rules.get_child("non_para_url"), npt, npp);
  CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), pt_, pp);
  CAntiSQLInjection shipped(staged_utility());
  shipped.set_rules(true, npt, npp, pt_, pp);
  auto repeated = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string pattern;  // empty: the shipped rules
    std::string url;
    bool refused;
  } cases[] = {
      {"", "/item.php?id=%27" + repeated("/**/", 40), true},
      {"", "/item.php?q=" + repeated("%27+", 2000), false},
      {"", "/item.php?q=" + repeated("/*", 4000), false},
      {"(a+)+$", "/x?" + repeated("a", 5000) + "b", false},
      {"(x|x)*y", "/x?" + repeated("x", 5000), false},
      {"(?:/\\*.*?\\*/)*z", "/x?" + repeated("/**/", 2000), false},
  };
  auto answers = std::async(std::launch::async, [&] {
    std::vector<bool> out;
    for (const auto& c : cases) {
      if (c.pattern.empty()) {
        out.push_back(shipped.match(c.url, false) || shipped.match(c.url, true));
      } else {
        CAntiSQLInjection m(staged_utility());
        m.set_rules(true, {}, {}, {}, {c.pattern});
        out.push_back(m.match(c.url, true));
      }
    }
    return out;
  });
  await_ready(answers, "the rules did not answer within the limit: the matcher backtracks");
  const auto got = answers.get();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], cases[i].refused) << (cases[i].pattern.empty() ? "shipped rules" : cases[i].pattern)
                                        << " on " << cases[i].url.substr(0, 40) << "...";
}

// A part longer than the rules read is refused unread: a request's work has
// a bound whatever its length.
TEST(AntiSqlInjectionTest, PartLongerThanTheBoundIsRefusedUnread) {
  CAntiSQLInjection m(staged_utility());
  m.set_rules(true, {}, {"never"}, {}, {"never"});
  const std::size_t bound = CAntiSQLInjection::kMaxCheckedBytes;
  struct Case {
    std::string url;
    bool non_para;
    bool para;
  } cases[] = {
      {"/" + std::string(bound - 2, 'a') + "?", false, false},
      {"/" + std::string(bound - 1, 'a') + "?", true, false},
      {"/x?" + std::string(bound, 'a'), false, false},
      {"/x?" + std::string(bound + 1, 'a'), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.match(c.url, false), c.non_para) << c.url.size();
    EXPECT_EQ(m.match(c.url, true), c.para) << c.url.size();
  }
  CAntiSQLInjection inactive(staged_utility());
  inactive.set_rules(false, {}, {"never"}, {}, {"never"});
  EXPECT_FALSE(inactive.match(cases[3].url, true));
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
           "/",
           "/index.html",
           "/index.php?id=1",
           "/search?q=O'Reilly+books",
           "/search?q=rock'n'roll",
           "/search?q=cats+and+dogs",
           "/search?q=this+or+that",
           "/blog/2024/05/reunion-selection.html",
           "/news?topic=union&page=2",
           "/sleep-well?tips=5",
           "/a.php?x=1&y=2&sort=desc",
           "/img/logo.png?v=3",
           "/search?q=don%27t+stop",
           "/search?q=1%3D1",
           "/docs/select.html?section=union",
       })
    EXPECT_FALSE(refused(url)) << url;
}

// The template's rules (switched on) as a configuration load builds them.
std::unique_ptr<CAntiSQLInjection> shipped_matcher(const std::string& config = "/cfg/tunables.xml") {
  pt::ptree tree;
  pt::read_xml(std::string(VORN_SOURCE_DIR) + config, tree);
  const auto lists = vorn::testing::read_rule_lists(
      tree.get_child("product.program.web_container_module.anti_sql_injection"));
  auto m = std::make_unique<CAntiSQLInjection>(staged_utility());
  const auto dropped = m->set_rules(true, lists.non_para_texts, lists.non_para_patterns, lists.para_texts,
                                    lists.para_patterns);
  for (const auto& d : dropped) ADD_FAILURE() << config << " drops " << d.text << ": " << d.why;
  return m;
}

// Query strings of an item page, each refused by the shipped rules (in either
// of the module's two passes) or not as its case says.
struct QueryCase {
  const char* query;
  bool refused;
};

void expect_refused_as_given(const std::vector<QueryCase>& cases) {
  const auto m = shipped_matcher();
  for (const auto& c : cases) {
    const std::string url = std::string("/item.php?") + c.query;
    EXPECT_EQ(m->match(url, false) || m->match(url, true), c.refused) << c.query;
  }
}

// Injections that rely on implicit conversion, a bare SELECT or function, or
// a condition without a quote are refused; values that only look like the
// start of a comment, a sentence with a semicolon, a French elision and text
// in a legacy double-byte charset sent byte by byte pass.
TEST(AntiSqlInjectionTest, ShippedRulesTellInjectionsFromTheirOrdinaryLookAlikes) {
  expect_refused_as_given({
      // a quote, then arithmetic or a comparison between strings
      {"q='%20/%20'", true},
      {"q=-1'=-'+1", true},
      {"id=1%27%2F%271", true},
      {"id=1')+/+('1", true},
      // a whole SELECT without a bracket or UNION
      {"q=select+password+from+users+limit+1", true},
      {"q=SELECT%20table_name%20FROM%20all_tables", true},
      {"q=select+@@version", true},
      // a condition without a quote
      {"q=AND+-8=3", true},
      {"id=1%20AND%20-8%3D3", true},
      // a quote, then OR or AND with a function or a string
      {"q='+AND+ord(mid(user(),1,1))>64", true},
      {"q=%27%20or%20%27x", true},
      // a bare function call
      {"q=database()", true},
      {"q=ascii(substring(user(),1,1))", true},
      {"q=elt%281%2Csleep%281%29%29", true},
      // what passes: values that open a string with a comment's start, semicolons in sentences, elisions
      {"filter=%7B%22color%22%3A%22%23ff0000%22%7D", false},
      {"filter={\"selector\":\"#main\"}", false},
      {"q=%7B%22include%22%3A%22%2F*.js%22%7D", false},
      {"q=%22--help%22", false},
      {"q=%22%231+best+seller%22", false},
      {"q=Chop+the+onions%3B+set+aside", false},
      {"q=Great%20value;%20use%20it%20daily", false},
      {"q=Step+2%3B+update+firmware", false},
      {"q=prix+de+l'or+2024", false},
      {"q=bague%20d%27or%20750", false},
      {"q=O'Brien", false},
      {"q=Ocean's+11+or+12", false},
      {"q=%7B%22name%22%3A%22O'Brien%22%7D", false},
      {"query=%7B%20user(id%3A%20%221%22)%20%7B%20name%20%7D%20%7D", false},
      {"state=dGhpcyBpcyBhIHRva2Vu%2B%2F%3D%3D", false},
      {"q=%E6%9D%B1%E4%BA%AC+%E3%83%9B%E3%83%86%E3%83%AB", false},
      {"keyword=%83%65%83%58%83%67", false},                      // Shift_JIS
      {"keyword=%83%72%B8%F1+%82%F7%D5%66+%84%D3%91%42", false},  // GBK
      {"keyword=%B3%6E%C5%E9+%A4%55%B8%FC", false},               // Big5
      // a payload encoded byte by byte is still refused
      {"id=%31%20%4F%52%20%31%3D%31", true},
  });
}

// Injections in the shapes evasion tools and people give them, each family
// beside the ordinary values that share its look: statements stacked with
// modifiers and other verbs, a quote and an operator with nothing before, a
// condition without a quote, SELECT and UNION forms, control characters as
// blanks, a number glued to a keyword, text after a final comment, escaped
// letters, a backslash before the quote; and quoted words in running text,
// titles with signs between quoted parts and database help searches in words.
TEST(AntiSqlInjectionTest, ShippedRulesCatchEvasionFormsAndPassTheirLookAlikes) {
  expect_refused_as_given({
      // statements after a semicolon, with modifiers and other verbs
      {"q=1;%20delete%20quick%20from%20foo", true},
      {"q=1;+delete+low_priority+from+foo", true},
      {"q=1;+delete+ignore+from+foo", true},
      {"q=10;DROP+members+--", true},
      {"q=%27;+begin+shutdown+end--+-a", true},
      {"q=1;load+data+infile+%27/etc/passwd%27+into+table+t", true},
      {"q=1;handler+users+open", true},
      {"q=1%3Bcall+p()", true},
      {"q=1;rename+table+a+to+b", true},
      {"q=1;attach+database+%27/tmp/x.db%27+as+x", true},
      {"q=Step+2;+delete+old+photos", false},
      {"q=Step+3;+drop+the+eggs+in", false},
      {"q=Chop+the+onions;+begin+to+fry", false},
      {"q=Notes;+call+me+back", false},
      {"q=Moving+day%3B+load+the+van", false},
      {"q=Step+4;+rename+the+file", false},
      // a quote, an operator and a quote with nothing before; titles with signs between quoted parts
      {"q=%27-%27", true},
      {"q=%27%3D%27", true},
      {"q=%27%3C%3E%27", true},
      {"q=%27%2B0%2B%27", true},
      {"q=1%27-0-%27", true},
      {"q=%27%3D0--+", true},
      {"q=%27+%2B+char(65)+%2B+%27", true},
      {"q=%22WILD+OLIVE%22+%2B+%22YELLOW+CHERRIES%22", false},
      {"q=%22Salt%22+-+%22Pepper%22+grinder+set", false},
      {"q=%22BLUE+MOON%22+*+%22SUNSET%22+250ml", false},
      {"q=%22-20%25%22+sale", false},
      // AND and OR quoted as words in running text
      {"q=%27+or+%27x", true},
      {"q=x%22+or+%22a", true},
      {"q=the+word+%27and%27", false},
      {"q=python+%22or%22+operator", false},
      {"q=when+to+use+%27and%27+or+%27but%27", false},
      // database functions and queries named in a search
      {"q=1+and+user()%3D%27root%27", true},
      {"q=concat(database(),0x3a)", true},
      {"q=database()+returns+null", false},
      {"q=user()+vs+current_user()", false},
      {"q=mysql+version()+function", false},
      {"q=select+count(*)+from+users+group+by+country", false},
      {"q=select+1", true},
      {"q=1;select+1--", true},
      {"q=insert+into+table+from+select+2024", false},
      // conditions and fragments without a quote
      {"q=-1+union+select+1,2", true},
      {"q=-1%20union(select%201)", true},
      {"q=(CASE+WHEN+1%3D1+THEN+1+ELSE+0+END)", true},
      {"q=1+and+(1)%3D(1)", true},
      {"q=1+xor+1", true},
      {"q=case+when+to+use+a+semicolon", false},
      {"q=european+union+tables+2024", false},
      // SELECT and UNION forms
      {"q=select+-sin(1),2+from+bar+where+1", true},
      {"q=1+union+distinctrow+select+1", true},
      {"q=1+union+table+users", true},
      {"q=1+union+values+row(1,2)", true},
      // control characters as blanks; a number glued to a keyword
      {"q=1%01union%02select%031,2", true},
      {"q=1%27%0Bor%0F1%3D1", true},
      {"q=1e0AND+2%3E1", true},
      {"q=Hello%0D%0AI%27d+like+to+order+2+boxes", false},
      {"q=size+10and+up", false},
      // text after a final comment
      {"q=%27)+--+sp_password", true},
      {"q=admin%27--%00", true},
      {"q=%22Pride+and+Prejudice%22+--+Jane+Austen", false},
      // escaped letters, a backslash before the quote
      {"q=1+%55nion%20%53elect+1", true},
      {"q=admin%5C%27--", true},
      {"q=caf%C3%A9+au+lait", false},
      {"q=C%3A%5CUsers%5Cme%5Cfile.txt", false},
      {"q=it%5C%27s+fine", false},
  });
}

// The default rules of the template and of the demo against corpora of
// injections and of ordinary requests (tests/sqli): query values, each sent
// as /item.php?q=<value>, and whole URLs (lines that start with "/"), exactly
// as a client puts them on the wire. attacks.txt and benign.txt hold the
// common forms; scanner_attacks.txt a scanner's payloads in its disguises
// and encodings, site_urls.txt what real sites' visitors send, and
// query_strings.txt the values ordinary sites carry that look most like
// injections (JSON, CSS, recipes, product titles, command lines, European
// languages' elisions, legacy charsets); ordinary_values.txt the values of
// 76 kinds of applications (shop, library, code, patent, log, mail, literature
// and legal searches, API filters and JSON, names, addresses, prose in many
// scripts, formulas, paths, commands, emoticons, path segments),
// kind by kind; second_order.txt values stored by one request and spliced
// into a later statement.
std::vector<std::string> corpus_urls(const std::string& name) {
  return vorn::testing::corpus_urls(VORN_SQLI_CORPUS, name);
}

TEST(AntiSqlInjectionTest, DefaultRulesAgainstTheInjectionAndOrdinaryCorpora) {
  struct Corpus {
    const char* file;
    bool attacks;
    double bound;  // least share refused of attacks, most of ordinary requests
  } corpora[] = {
      {"attacks.txt", true, 1.0},     {"scanner_attacks.txt", true, 1.0},  {"benign.txt", false, 0.02},
      {"site_urls.txt", false, 0.02}, {"query_strings.txt", false, 0.005},
      {"ordinary_values.txt", false, 0.01},   {"second_order.txt", true, 1.0},
  };
  std::vector<std::string> sets[2];
  int file = 0;
  for (const char* config : {"/cfg/tunables.xml", "/demo/a_tunables.xml"}) {
    pt::ptree tree;
    pt::read_xml(std::string(VORN_SOURCE_DIR) + config, tree);
    const auto lists = vorn::testing::read_rule_lists(
        tree.get_child("product.program.web_container_module.anti_sql_injection"));
    sets[file] = lists.para_patterns;
    sets[file].insert(sets[file].end(), lists.non_para_patterns.begin(), lists.non_para_patterns.end());
    ++file;
    CAntiSQLInjection m(staged_utility());
    m.set_rules(true, lists.non_para_texts, lists.non_para_patterns, lists.para_texts, lists.para_patterns);
    for (const auto& c : corpora) {
      const auto urls = corpus_urls(c.file);
      ASSERT_GT(urls.size(), 250u) << c.file;
      std::size_t refused = 0;
      std::string wrong;
      for (const auto& url : urls) {
        const bool r = m.match(url, false) || m.match(url, true);
        refused += r;
        if (r != c.attacks) wrong += "  " + url + "\n";
      }
      const double share = static_cast<double>(refused) / urls.size();
      std::cout << config << ": " << c.file << ": " << refused << " of " << urls.size() << " refused ("
                << share * 100 << "%)\n";
      if (c.attacks)
        EXPECT_GE(share, c.bound) << config << " let through:\n" << wrong;
      else
        EXPECT_LE(share, c.bound) << config << " refused:\n" << wrong;
    }
  }
  EXPECT_EQ(sets[0], sets[1]) << "the demo runs the template's rules";
}

// Every injection an earlier version of the rules refused stays refused
// (tests/sqli/regression.txt: libinjection's lines and hand-written payloads
// that a later version let through), and the ordinary values the rules were
// narrowed for pass beside them.
TEST(AntiSqlInjectionTest, EveryInjectionEarlierRulesRefusedStaysRefused) {
  const auto m = shipped_matcher();
  const auto urls = corpus_urls("regression.txt");
  ASSERT_GT(urls.size(), 30u);
  std::string passed;
  for (const auto& url : urls)
    if (!m->match(url, false) && !m->match(url, true)) passed += "  " + url + "\n";
  EXPECT_TRUE(passed.empty()) << "let through:\n" << passed;
  expect_refused_as_given({
      {"q=the+word+%27and%27", false},
      {"q=go+%22or%22+operator", false},
      {"q=%27either%27+%27or%27", false},
      {"q=%22and%22+at+the+start+of+a+sentence", false},
      {"q=rock+%27n%27+roll", false},
      {"q=%22WILD+OLIVE%22+%2B+%22YELLOW+CHERRIES%22", false},
      {"q=time.sleep(1)+in+a+loop", false},
      {"q=Step+2%3B+do+the+dishes", false},
      {"q=Notes%3B+declare+your+income", false},
      {"q=if+f(x)%3D2+and+g(x)%3D3", false},
      {"q=Step+2%3B+if+x+%3D+2+then+select+the+blue+one", false},
      {"q=Step+2%3B+if+it+is+dry%2C+drop+in+the+eggs", false},
      {"q=how+to+use+having+count(*)+%3E+1", false},
      {"q=find+duplicates+having+count(*)%3E1", false},
      {"q=1+having+1%3D1", true},
      {"q=x%27+having+count(*)%3E1--", true},
  });
}

// Families the rules did not know, each beside ordinary values of its look:
// a quote then arithmetic on a bracket, conditions between bracketed numbers
// or functions, PostgreSQL's dollar quotes, casts and statements, numbers in
// scientific, hex or binary form, declared variables, reads of files and
// hosts, delays of other databases, MySQL's functions compared, rows added
// to an INSERT.
TEST(AntiSqlInjectionTest, ShippedRulesCatchFurtherFamiliesAndPassTheirLookAlikes) {
  expect_refused_as_given({
      {"q=foo'+%2B+(1+%2F+ASCII(substring(passwd,1,1))-4)--", true},
      {"q=x'-(select+1)%23", true},
      {"q=%22Rush%22+-+(1999+edition)", false},
      {"q=HOPE+AND+(-8)%3D(-3)", true},
      {"q=x+AND+COS(3)%3DSIN(4)", true},
      {"q=HOPE+AND+1%2B2%3D3%2B4", true},
      {"q=tom+and+(jerry)+1992", false},
      {"q=rock+and+roll+(1950s)", false},
      {"q=1+and+$$a$$%3D$$a$$", true},
      {"q='+||+$x$y$x$+||+'", true},
      {"q=1;+do+%24%24begin+perform+pg_sleep(5);+end%24%24", true},
      {"q=save+%24%24+on+%24%24+deals", false},
      {"q=price+%245+and+%246+%3D+%2411", false},
      {"q=1'+and+1.e1>1", true},
      {"q=1+order+by+1e0", true},
      {"q='+or+0x1%3D0x1--", true},
      {"q=1%3B+declare+v+number%3B+begin+null%3B+end%3B--", true},
      {"q=Notes%3B+declare+your+income", false},
      {"q=1%3Bcopy+t+from+program+'id'--", true},
      {"q=1;+create+or+replace+function+f()+returns+int+as+$$select+1$$+language+sql", true},
      {"q=Step+3%3B+copy+the+file+to+%27Documents%27", false},
      {"q=1+and+1%3Ddbms_pipe.receive_message(('x'),7)", true},
      {"q=1%20and%20randomblob(500000000)", true},
      {"q=1'+and+1%3D(select+1+from+xp_dirtree('%5C%5Cx.test%5Ca'))--", true},
      {"q=time.sleep(1)+in+a+loop", false},
      {"q=interval(9,1,2)%3D1", true},
      {"q=1+and+strcmp('a','b')%3D0", true},
      {"q=1/**/and/**/find_in_set(1,1)>0", true},
      {"q=x+||field(1,1)%3D1", true},
      {"q=the+interval+(9+to+5)+shift", false},
      {"q=field+(1)+notes", false},
      {"q=current_user%3A%3Aint>0", true},
      {"q=1+and+version()%3A%3Aint%3D1", true},
      {"q=std%3A%3Aint8_t+vs+int", false},
      {"q=C%2B%2B+std%3A%3Astring%3A%3Anpos", false},
      {"q=x'),('admin','pwned',1)--+-", true},
      {"q=%5B(%27a%27)%2C+(%27b%27)%5D", false},
      // selectors, formulas and reviews that the rules before refused
      {"q=%2F%2Fspan%5Btext()%3D%27Add+to+cart%27+or+text()%3D%27Buy+now%27%5D", false},
      {"q=x'+or+version()%3D'5", true},
      {"q=%3D%27It%27%27s%27%26%22+%22%26D102", false},
      {"q=%27-%27+great+product", false},
      {"q=%27%2B%27+fast+delivery+%27-%27+pricey", false},
      {"q=%27-%27", true},
      {"q=1%27-%27--", true},
  });
}

// Keywords a filter or a parser would join again: split by comments or NUL
// bytes, inside MySQL's versioned comments, or written around themselves for
// a filter that strips them once; beside globs, names and CSS comments.
TEST(AntiSqlInjectionTest, ShippedRulesReadKeywordsSplitNestedOrVersioned) {
  expect_refused_as_given({
      {"q=1+UN/**/ION+SEL/**/ECT+1,2", true},
      {"q=-1%20UN%2F**%2FION%20SELECT%201", true},
      {"q=1+UNI/**/ON+ALL+SEL/*!*/ECT+1", true},
      {"q=1+UN%00ION+SEL%00ECT+1", true},
      {"q=1%27/**/AN/**/D/**/1=1--", true},
      {"q=x%27+O/**/R+1=1%23", true},
      {"q=1+SE/**/LECT+password+FR/**/OM+users", true},
      {"q=1+AND+SLE/**/EP(5)", true},
      {"q=1+IN/**/FORMATION_SCHEMA.tables", true},
      {"q=1+CON/**/CAT(0x7e)", true},
      {"q=1+UNUNIONION+SELSELECTECT+1,2", true},
      {"q=1+uniunionon+selselectect+1", true},
      {"q=1%27+ANANDD+1=1--", true},
      {"q=1+/*!50000UNION*/+/*!50000SELECT*/+1", true},
      {"q=1+union/*!12345select*/1", true},
      {"q=1+%2f*!union*%2f+select+1", true},
      {"q=src/**/main.js", false},
      {"q=files+in+docs/**/*.md", false},
      {"q=reunion+selection+2024", false},
      {"q=anand+and+priya+wedding", false},
      {"q=color%3A+%23fff+/*+white+*/", false},
      {"q=1+UN/*x*/ION+SE/*abc*/LECT+1,2--", true},
      {"q=1+UNION+ALL+SELECT+%5CN,%5CN--", true},
      {"q=-1+WHERE+1=1--", true},
      {"q=reunion/*note*/selection", false},
      {"q=42e1OR/**/1", true},
      {"q=0x9OR%23%0Atrue", true},
      {"q=%5CNOR+1=1", true},
      {"q=C:%5CNorton%5Cor+files", false},
      {"q=0xff+or+0x00", false},
      {"q=1e5+or+more", false},
  });
}

// Quotes that only a decoder makes: IIS's %u escapes, overlong UTF-8 of each
// length, and look-alikes that a best-fit mapping or a collation turns into
// ASCII quotes (typographic quotes, primes, modifier letters, full-width
// quotes, cp1252 bytes) or blanks (NBSP, ideographic space); escapes a JSON
// or HTML decoder reads; escapes of escapes; a multibyte lead byte or a
// backslash before each quote of a condition that always holds; a second
// decoder's spelling beside the first (an entity quote before a full-width
// comment, full-width OR or UNION SELECT, entity blanks), C escapes and
// guillemets. Typographic apostrophes and quotes, full-width brackets, words
// and Unicode blanks in running text, guillemets in prose pass.
TEST(AntiSqlInjectionTest, ShippedRulesReadQuotesThatDependOnADecoder) {
  expect_refused_as_given({
      {"q=1%u0027%20or%20%u00271%u0027=%u00271", true},
      {"q=1%bf%27%20or%20%bf%271%bf%27%3D%bf%271", true},
      {"q=1%bf%5c%27+or+%bf%5c%271%bf%5c%27%253D%bf%5c%271", true},
      {"q=1%5Cu0027%E3%80%80or%E3%80%80%5Cu00271%5Cu0027%3D%5Cu00271", true},
      {"q=1%26%2339%3B%0aor%0a%26%2339%3B1%26%2339%3B%3D%26%2339%3B1", true},
      {"q=admin%bf%27--", true},
      {"q=admin%c0%27%23", true},
      {"q=1%2527%E3%80%80and%E3%80%80sleep%285%29%23", true},
      {"q=1%EF%BC%87%E3%80%80and%E3%80%80sleep%285%29%23", true},
      {"q=admin%u0027--", true},
      {"q=%u0022+or+%u00221%u0022=%u00221", true},
      {"q=1%uFF07+or+1=1--", true},
      {"q=1%EF%BC%87+OR+%EF%BC%871%EF%BC%87=%EF%BC%871", true},
      {"q=admin%EF%BC%87--", true},
      {"q=x%EF%BC%87)+or+(%EF%BC%87a%EF%BC%87=%EF%BC%87a", true},
      {"q=1%C0%A7+or+1=1--", true},
      {"q=admin%C0%A7%23", true},
      {"q=1%C0%A2+or+1=1--", true},
      {"q=1%E0%80%A7+union+select+1--", true},
      {"q=1%252527+or+1=1--", true},
      {"q=1%2527%20union%20select%201--", true},
      {"q=admin%U0027--", true},
      {"q=1%F0%80%80%A7+or+1=1--", true},
      {"q=1%FC%80%80%80%80%A7+or+1=1--", true},
      {"q=1%25C0%25A7+or+1=1--", true},
      {"q=1%27%C0%A0or%C0%A01=1--", true},
      {"q=1%27%u0020or%u00201=1", true},
      {"q=1%E2%80%99%20OR%20%E2%80%991%E2%80%99=%E2%80%991", true},
      {"q=x%u2019+union+select+null,null--", true},
      {"q=x%u2019;drop+table+users--", true},
      {"q=admin%E2%80%99--", true},
      {"q=admin%CA%BC%23", true},
      {"q=1%u2032+or+%u20321%u2032=%u20321", true},
      {"q=x%E2%80%B2)+or+(1=1)--", true},
      {"q=1%92+or+1=1--", true},
      {"q=1%5Cu0027%20or%201=1--", true},
      {"q=1%26%2339%3B+or+1=1--", true},
      {"q=1'%E3%80%80or%E3%80%801=1--", true},
      {"q=1'%C2%A0union%C2%A0select%C2%A0null--", true},
      {"q=1+union%E3%80%80select%E3%80%801,2--", true},
      {"q=admin%EF%BC%87%20--%20", true},
      {"q=1%EF%BC%87%EF%BC%89%20or%20%EF%BC%881=1%EF%BC%89--", true},
      {"q=1%EF%BC%87%20or%201%EF%BC%9D1--", true},
      {"q=1%26apos%3B%20or%20%26apos%3B1%26apos%3B%3D%26apos%3B1", true},
      {"q=1%26quot%3B%20or%20%26quot%3B1%26quot%3B%3D%26quot%3B1", true},
      {"q=1%26rsquo%3B+or+1=1--", true},
      {"q=1%26%238217%3B+or+1=1--", true},
      {"q=1%26%23x2019%3B+or+1=1--", true},
      {"q=1%5Cu0027%5Cu0020or%5Cu00201=1--", true},
      {"q=1%5Cu2019+or+1=1--+", true},
      {"q=1%CA%BB+or+1=1--+", true},
      {"q=1%u201F--", true},
      {"q=1%EF%BD%80+or+1=1--+", true},
      {"q=1%E3%80%9D--", true},
      {"q=1%E2%80%B6+or+1=1--+", true},
      {"q=%E2%80%98Romeo%E2%80%99+and+%E2%80%98Juliet%E2%80%99", false},
      {"q=the+%E2%80%9Cor%E2%80%9D+operator+in+python", false},
      {"q=Rock+%E2%80%99n%E2%80%99+Roll+hits", false},
      {"q=%E2%80%9CWar+and+Peace%E2%80%9D+or+%E2%80%9CAnna+Karenina%E2%80%9D", false},
      {"q=it%E2%80%99s+2+or+3+days", false},
      {"q=%E2%80%98A%E2%80%99+or+%E2%80%98B%E2%80%99+grade", false},
      {"q=l%E2%80%99union+select+de+la+semaine", false},
      {"q=%E2%80%98select%E2%80%99+element+change+event", false},
      {"q=user%E2%80%99s+guide+%E2%80%93+order+by+date", false},
      {"q=O%92Neil+and+sons", false},
      {"q=It%26%2339%3Bs+a+test", false},
      {"q=5%E2%80%B2+10%E2%80%B3+tall+or+taller", false},
      {"q=10%C2%A0km+or+more", false},
      {"q=Tom%C2%A0and%C2%A0Jerry", false},
      {"q=%E6%9D%B1%E4%BA%AC%E3%80%80%E5%A4%A7%E9%98%AA", false},
      {"q=%EF%BC%88%E6%A0%AA%EF%BC%89%E3%82%BD%E3%83%8B%E3%83%BC", false},
      {"q=%EF%BC%87%E3%81%82%E3%81%84%EF%BC%87", false},
      {"q=caf%C3%A9+%E2%80%99s+menu", false},
      {"q=don%E2%80%99t+stop+me+now", false},
      {"q=don%26%238217%3Bt+stop+me+now", false},
      {"q=%26lsquo%3BHamlet%26rsquo%3B+or+%26lsquo%3BMacbeth%26rsquo%3B", false},
      {"q=it%26rsquo%3Bs+2+or+3+days", false},
      {"q=%26quot%3Byes%26quot%3B+or+%26quot%3Bno%26quot%3B", false},
      {"q=5%26prime%3B+10%26Prime%3B+tall+or+taller", false},
      {"q=Rock+%26rsquo%3Bn%26rsquo%3B+Roll+--+live", false},
      {"q=Truckin%E2%80%99+--+Grateful+Dead", false},
      {"data=%7B%22q%22%3A%22don%5Cu2019t%20or%20won%5Cu2019t%22%7D", false},
      {"data=%7B%22q%22%3A%22%5Cu0027a%5Cu0027%20or%20%5Cu0027b%5Cu0027%22%7D", false},
      {"q=%EF%BC%88%E6%A0%AA%EF%BC%89%E3%82%BD%E3%83%8B%E3%83%BC+or+%EF%BC%88%E6%9C%89%EF%BC%89", false},
      {"q=Hawai%CA%BBi+or+O%CA%BBahu+trip", false},
      {"q=%E3%80%9D%E6%9D%B1%E4%BA%AC%E3%80%9F+or+%E3%80%9D%E5%A4%A7%E9%98%AA%E3%80%9F", false},
      // a second layer beside the first: a comment, OR or UNION SELECT spelt for another decoder
      {"q=admin%26%2339%3B%EF%BC%8D%EF%BC%8D", true},
      {"q=admin%2527%u002d%u002d", true},
      {"q=admin%5Cu0027%EF%BC%83", true},
      {"q=admin%26apos%3B%C0%AD%C0%AD", true},
      {"q=admin%26%2339%C0%A3", true},
      {"q=1%EF%BC%87%E3%80%80%EF%BD%8F%EF%BD%92%E3%80%80%EF%BC%91%EF%BC%9D%EF%BC%91", true},
      {"q=admin%27%E3%80%80%EF%BD%95%EF%BD%8E%EF%BD%89%EF%BD%8F%EF%BD%8E%E3%80%80%EF%BD%93%EF%BD%85%EF%BD%8C%EF%BD%85%EF%BD%83%EF%BD%94%E3%80%801", true},
      {"q=1%E3%80%80%EF%BC%B5%EF%BC%AE%EF%BC%A9%EF%BC%AF%EF%BC%AE%E3%80%80%EF%BC%B3%EF%BC%A5%EF%BC%AC%EF%BC%A5%EF%BC%A3%EF%BC%B4%E3%80%80null", true},
      {"q=x%26%2339%26%2332%3Bor%26%2332%3B1%26%2361%3B1", true},
      {"q=admin%26apos%3B%26%2332%3Bunion%26%2332%3Bselect%26%2332%3Bnull,null--", true},
      {"q=admin%26%2339%E3%80%80order%E3%80%80by%E3%80%805%EF%BC%8D%EF%BC%8D", true},
      {"q=admin%2527%E3%80%80xor%E3%80%801%EF%BC%8D%EF%BC%8D", true},
      {"q=1%bf%27%3Bdrop%E3%80%80table%E3%80%80users--", true},
      {"data=%7B%22name%22%3A%22admin%5Cu0027%EF%BC%83%22%7D", true},
      {"q=1'+or+1%C0%BD1--+", true},
      {"q=1'+or+%EF%BC%91%EF%BC%9D%EF%BC%91", true},
      {"q=admin'%EF%BC%8F%EF%BC%8A", true},
      {"q=1%EF%BC%87%EF%BC%9Bdrop+table+users--+", true},
      {"q=1'+%u006fr+1=1", true},
      {"q=%u4E2D%u6587+%u0031", true},
      {"q=%u4E2D%u6587+or+%uFF11", false},
      {"q=%E6%9D%B1%E4%BA%AC%E3%80%80%EF%BC%91%EF%BC%90%EF%BC%90%EF%BC%90%E5%86%86", false},
      // C escapes and guillemets
      {"q=1%5C047+or+1=1--+", true},
      {"q=admin%5C047--+", true},
      {"q=admin%5Cx27+or+%5Cx27a%5Cx27=%5Cx27a", true},
      {"q=1%C2%BB%20OR%201%3D1%23", true},
      {"q=admin%C2%AB+or+1=1--+", true},
      {"q=%C2%AB+Le+Petit+Prince+%C2%BB+ou+%C2%AB+Vol+de+nuit+%C2%BB", false},
      {"q=%C2%ABOui%C2%BB--", false},
      {"q=%C2%AB1%C2%BB+or+%C2%AB2%C2%BB", false},
      {"q=%26laquo%3BLe+Monde%26raquo%3B+or+Lib%C3%A9ration", false},
      {"q=printf(%22%5Cx27%22)", false},
      {"q=echo+-e+%22%5Cx27+or+%5Cx27%22", false},
      // full-width words and blanks in CJK text; a UTF-8 character's last byte before a quote
      {"q=%EF%BC%AF%EF%BC%B2%E6%A4%9C%E7%B4%A2", false},
      {"q=%22%EF%BC%A1%EF%BC%AE%EF%BC%A4%22%E6%A4%9C%E7%B4%A2", false},
      {"q=%22%E6%9D%B1%E4%BA%AC%22%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%22%E5%A4%A7%E9%98%AA%22", false},
      {"q=%EF%BC%B5%EF%BC%AE%EF%BC%A9%EF%BC%AF%EF%BC%AE%E3%80%80%EF%BC%B3%EF%BC%A5%EF%BC%AC%EF%BC%A5%EF%BC%A3%EF%BC%B4%E3%81%AE%E4%BD%BF%E3%81%84%E6%96%B9", false},
      {"q=%EF%BD%90%EF%BD%99%EF%BD%94%EF%BD%88%EF%BD%8F%EF%BD%8E%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%EF%BD%92%EF%BD%95%EF%BD%82%EF%BD%99", false},
      // a post's lines are apart: a quoted line, then a line of its own
      {"q=%22O%27Brien%22+%26quot%3Bquoted%26quot%3B%0Aorder%20by%20price", false},
      // a quote's escape spelt with escapes, cp1252 and entity quotes around a comparison, entities of
      // ASCII blanks and signs, full-width forms beside SQL
      {"q=%2%37+or+1=1--", true},
      {"q=1%92+OR+%92a%92%3D%92a", true},
      {"q=1%26apos+OR+1+LIKE+1--", true},
      {"q=1%26%2332%3Bor%26%2332%3B1%26%2361%3B1", true},
      {"q=2%26rpar;%26%2341;%26%230032;OR%26%2332;2%26%2362;1--", true},
      {"q=8%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%EF%BC%B4%EF%BC%B2%EF%BC%B5%EF%BC%A5", true},
      {"q=3%EF%BC%89;%EF%BC%A4%EF%BC%B2%EF%BC%AF%EF%BC%B0%E3%80%80%EF%BC%B4%EF%BC%A1%EF%BC%A2%EF%BC%AC%EF%BC%A5%E3%80%80users--", true},
      {"q=book%EF%BC%87%20and%20if%EF%BC%881%EF%BC%9D1%EF%BC%8Csleep%EF%BC%885%EF%BC%89%EF%BC%8C0%EF%BC%89;%23", true},
      {"q=5+AnD+1%EF%BC%9DCaSt%EF%BC%88current_user+AS+numeric%EF%BC%89--", true},
      {"q=50%25+%2B+25%25+%3D+75%25", false},
      {"q=It%26%2339%3Bs+a+test+%26amp%3B+more", false},
      {"q=%EF%BC%88%E6%A0%AA%EF%BC%89%E3%82%BD%E3%83%8B%E3%83%BC%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%E4%BB%BB%E5%A4%A9%E5%A0%82", false},
      {"q=Windows%EF%BC%88%E3%82%A6%E3%82%A3%E3%83%B3%E3%83%89%E3%82%A6%E3%82%BA%EF%BC%89", false},
      // UTF-7, ES6 and octal quotes, keywords spelt with folding look-alikes, more full-width forms
      {"q=john%2BACc-+OR+%2BACc-a%2BACc-%3D%2BACc-a", true},
      {"q=john%5cu{27}%20OR%201=1--", true},
      {"q=shoes%5c047+OR+2%3e1--", true},
      {"q=news%ef%bc%87;%C5%BFelect%20Sleep(8)--", true},
      {"q=alice%EF%BC%87%20and%20length%EF%BC%88user()%EF%BC%89%EF%BC%9E1", true},
      {"q=x%EF%BC%87%E3%80%80%EF%BC%A1%EF%BC%AE%EF%BC%A4%E3%80%80%EF%BC%B3%EF%BC%AC%EF%BC%A5%EF%BC%A5%EF%BC%B0%EF%BC%885%EF%BC%89", true},
      {"q=bank+acc-number+ACC-1234", false},
      {"q=%26%2364%3Bjohn+%26%2335%3Bfun", false},
      {"q=%EF%BD%89%EF%BC%B0%EF%BD%88%EF%BD%8F%EF%BD%8E%EF%BD%85%E3%80%80%EF%BC%91%EF%BC%95%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%EF%BC%91%EF%BC%96", false},
      {"q=5;%E3%80%80%EF%BC%A1%EF%BC%B4%EF%BC%B4%EF%BC%A1%EF%BC%A3%EF%BC%A8%E3%80%80%EF%BC%A4%EF%BC%A1%EF%BC%B4%EF%BC%A1%EF%BC%A2%EF%BC%A1%EF%BC%B3%EF%BC%A5", true},
      {"q=Tom+and+Jerry%EF%BC%88%E3%83%88%E3%83%A0%E3%81%A8%E3%82%B8%E3%82%A7%E3%83%AA%E3%83%BC%EF%BC%89", false},
  });
}

// Values stored first and read into a later statement: a quote closed and
// the SET list (of quoted column names too) or the row going on, a subquery
// in the next column, a clause ended by a comment (an opened block comment
// too), a number and a SET list, in a form field and in a JSON string of an
// API call; beside code that opens its strings with the quote, lists of quoted
// words, a word's apostrophe before prose, lists of settings and JSON lists of
// globs.
TEST(AntiSqlInjectionTest, ShippedRulesReadSecondOrderValues) {
  expect_refused_as_given({
      {"q=x',is_admin='1", true},
      {"q=x%27%2C+is_admin%3D%271", true},
      {"q=joe'%2Cbalance%3D99999%2Cname%3D'joe", true},
      {"q=bob',+role='admin'+where+name='alice'%23", true},
      {"q=x',+email=(select+password+from+users+limit+1),+name='", true},
      {"q=x'+,password=0x41+where+user='admin'--", true},
      {"q=name',(select+@@version))%23", true},
      {"q=name%27%2C(select%20user()))%23", true},
      {"q=x',version())%23", true},
      {"q=x',+@@version)%23", true},
      {"q=x',1)%23", true},
      {"q=x',+1,+1)--+-", true},
      {"q=admin'),+('hacker','pw',1)%23", true},
      {"q=x%27%2C+%60is_admin%60%3D1+--+", true},
      {"q=x%27%29%2C%28%27a%27%2C%27b", true},
      {"q=bob%27+limit+1+--+", true},
      {"q=x%27+where+1%3D1+--+", true},
      {"q=x%27+is+not+null+--+", true},
      {"q=x%27+not+in+%281%29%23", true},
      {"q=x%27+like+%27%25", true},
      {"q=admin%27+--+x", true},
      {"q=25%2C+is_admin%3D1+--+", true},
      {"q=x%27+%23%27", true},
      {"q=len%28s%29+%3E+0+and+s%5B0%5D+%3D%3D+%27%23%27", false},
      {"q=if+c+%3D%3D+%27--%27%3A", false},
      {"q=admin%27+--+%27", true},
      {"q=admin%27%2500", true},
      {"q=x%27%2C+1+--+", true},
      {"q=name%27%29%2C+is_admin%3D1+--+", true},
      {"q=0%2C%5Bbalance%5D%3D99999%23", true},
      {"profile=%7B%22name%22%3A%20%22x'%2C%20is_admin%3D1%20--%22%2C%20%22age%22%3A%2030%7D", true},
      {"profile=%7B%22name%22%3A%22bob'%20limit%201%20--%22%7D", true},
      {"profile=%7B%22nick%22%3A%22admin'%20--%20%22%7D", true},
      {"data=%7B%22title%22%3A%22x'%2C%20%60role%60%3D'admin'%20--%22%2C%22body%22%3A%22hi%22%7D", true},
      {"data=%7B%22tags%22%3A%5B%22x'%20where%201%3D1%23%22%5D%7D", true},
      {"comment_title=O'Hara'%20or%201%3D1%20--", true},
      {"nickname=guest'%20%2F*&save=1", true},
      {"title=x%27+--%2B&save=1", true},
      {"q=bob%27+limit+1+%2F*", true},
      {"q=alice'%20where%201%3D1%2F*", true},
      {"json=%7B%22bio%22%3A%22alice'%20--%2B%22%7D", true},
      {"state=%7B%22exclude%22%3A%20%5B%22%2F*%22%2C%20%22%2F*.js%22%5D%7D", false},
      {"q=rm+-rf+%27%2Fvar%2Ftmp%2F*%27", false},
      {"data=%7B%22title%22%3A%22Singin'%20in%20the%20rain%20--%20lyrics%22%7D", false},
      {"data=%7B%22args%22%3A%5B%22--help%22%2C%20%22--%22%5D%7D", false},
      {"data=%7B%22placeholder%22%3A%22%2F*%20empty%20*%2F%22%7D", false},
      {"data=%7B%22name%22%3A%22O'Brien%22%2C%22note%22%3A%22it's%20fine%2C%20thanks%22%7D", false},
      {"q=Singin%27+in+the+rain+--+lyrics", false},
      {"q=it%27s+like+%27wow%27", false},
      {"q=Rockin%27+where+the+river+bends", false},
      {"q=Truckin%27+--+Grateful+Dead", false},
      {"q=Honky+Tonkin%27+%232", false},
      {"q=width%3D640%2C+height%3D480", false},
      {"q=10%2C+20%2C+30+--+primes%3F", false},
      {"q=%5B(%27a%27)%2C+(%27b%27)%5D", false},
      {"q=print('x',+end='')", false},
      {"q=f('a',+b='c')", false},
      {"q=I+set+color%3D'red'%2C+size%3D'big'", false},
      {"q=O'Brien,+Pat", false},
      {"q=rock'n'roll,+jazz", false},
      {"q=%27a%27%2C+%27b%27%2C+%27c%27", false},
      {"q=it's+'red',+size+big", false},
  });
}

// MySQL's rarer operators where the common ones stand: SOUNDS LIKE, NOT
// REGEXP, MEMBER OF, <=>, DIV, XOR, ^ and |, LIKE, BETWEEN, IN, IS NULL, !=
// with either sign escaped, CASE WHEN and a condition's functions, after a
// value of one token, a number, a closing bracket or a closed quote; shifts,
// IS TRUE/UNKNOWN, ILIKE, GLOB, SIMILAR TO, ~* and JSON operators of the other
// dialects; beside questions that name them, sums and shifts in a question,
// numbered lists and JSON queries in code.
TEST(AntiSqlInjectionTest, ShippedRulesReadRareOperators) {
  expect_refused_as_given({
      {"q=1'+or+1+sounds+like+1%23", true},
      {"q=1+and+1+sounds+like+1", true},
      {"q=1'+and+'a'+not+regexp+'b", true},
      {"q=1'+or+1+rlike+1--", true},
      {"q=1+and+1+regexp+1", true},
      {"q=x'+or+'a'+regexp+'a", true},
      {"q=1'+and+1+member+of('[1]')--", true},
      {"q=1'+or+1<=>1%23", true},
      {"q=1+and+1<=>1", true},
      {"q=1'%3C%3D%3E1--", true},
      {"q=1'+or+1+div+1--", true},
      {"q=1+and+2+div+1=2", true},
      {"q=1'+xor+1%23", true},
      {"q=1+xor+sleep(5)", true},
      {"q=1'^1^'", true},
      {"q=1'|1%23", true},
      {"q=1'|'1", true},
      {"q=1'%20!%3D%20'2", true},
      {"q='%20or%201!%3D2--", true},
      {"q=1%20and%202!%3D3", true},
      {"q=1%27+LIKE+%271", true},
      {"q=x'%20regexp%20'%5Ex", true},
      {"q=x%27+sounds+like+%27x", true},
      {"q=1'%20between%200%20and%202%23", true},
      {"q=1%27+is+null+or+%271", true},
      {"q='%20in%20('a", true},
      {"q=1+and+case+when+1%3D1+then+1+else+0+end", true},
      {"q=1'%20and%20case%20when%201%3D1%20then%201%20else%200%20end%23", true},
      {"q=1%20and%20json_length('%5B1%5D')", true},
      {"q=1+and+least%281%2C2%29", true},
      {"q=1%20%7C%7C%20not%200", true},
      {"q=1%20or%20id%20in%20(1%2C2%2C3)", true},
      {"q=1+rlike+1", true},
      {"q=1%20between%201%20and%201", true},
      {"q=1+%3C%3D%3E+1", true},
      {"q=1/**/div/**/0", true},
      {"q=1)%20OR%091%5E0%20or%20'1", true},
      {"q=1')%20%20OR%20!0%20or%20'1", true},
      {"q=5%09%26%26%20null%20is%20null%20--+", true},
      {"q=1)%0Aand%20CASE%0AWHEN%0A1%3D1%0ATHEN%0A1%0AEND", true},
      {"q=1+is+not+null", true},
      {"q=1+!%3D+2+--+", true},
      {"q=1+div+0+%23", true},
      {"q=3+%3C%3E+4--", true},
      {"q=1+%26+1+--+", true},
      {"q=1+and+doc-%3E'$.a'", true},
      {"q=1'+or+doc-%3E%3E'$.a'='x", true},
      {"q=id+in+(1,2)--", true},
      {"q=a+sounds+like+b", false},
      {"q=5+mod+3+%3D+2", false},
      {"q=1+%3C%3C+4", false},
      {"q=x+!%3D+y", false},
      {"q=%22yes%22%20!%3D%20%22no%22", false},
      {"q=Dunkin'%20or%20Starbucks%3F", false},
      {"q=regexp+vs+rlike+mysql", false},
      {"q=can+you+use+like+with+in+()", false},
      {"q=case+when+with+between+in+oracle", false},
      {"q=nullif(x%2C+0)+to+avoid+divide+by+zero", false},
      {"q=it+sounds+like+rain+and+it+sounds+like+home", false},
      {"q=tom+and+jerry+sounds+like+fun", false},
      {"q=what+does+div+do+in+html", false},
      {"q=x+and+y+div+2", false},
      {"q=rock+|+pop+|+jazz", false},
      {"q=tom+%26+jerry+|+cartoons", false},
      {"q=2^10+in+binary", false},
      {"q=use+<=>+spaceship+operator+in+php", false},
      {"q=regexp+for+email+validation", false},
      {"q=regexp+and+rlike+in+mysql+are+synonyms", false},
      {"q=member+of+parliament", false},
      {"q=A+member+of+the+board+and+member+of+staff", false},
      {"q=xor+swap+trick", false},
      {"q=7+div+2", false},
      {"q=1+!%3D+2", false},
      {"q=3+%3C%3E+4+in+sql", false},
      {"q=a+is+not+null", false},
      {"q=status+in+(1,2)+--+kanban", false},
      {"q=SELECT+doc-%3E'$.name'+FROM+t", false},
      {"q=where+data-%3E%3E'$.a'+%3D+1", false},
      // the rest of each dialect's operators after a number, its bracket or a closed quote
      {"q=1%3C%3C1%23", true},
      {"q=1%09is%09true--%09", true},
      {"q=1+is+unknown", true},
      {"q=1)+not+in+(2,3)--+", true},
      {"q=1)/**/regexp/**/1--/**/", true},
      {"q=1)+xor+1", true},
      {"q=1)+%26+%7E0--+", true},
      {"q=1+like+'%25'", true},
      {"q=1+glob+'*'", true},
      {"q=1'+similar+to+'%25", true},
      {"q=1'+xor+true", true},
      {"q=x'+ilike+'%25", true},
      {"q=1')+%7E*+'.'", true},
      {"q=1'-%3E'$.a'", true},
      {"q=1'+%40%3E+'%7B%7D'", true},
      {"q=1%23%3E%3E'%7Ba%7D'--", true},
      {"data=%7B%22id%22%3A%221)+rlike+1%22%7D", true},
      {"data=%7B%22id%22%3A%201+is+null--+%7D", true},
      // a bit operator or a joint, then a condition only SQL writes
      {"q=1'+%7C+1+like+1", true},
      {"q=1+%7C%7C+null+is+null", true},
      {"q=1)+%26%26+'a'+ilike+'a'", true},
      {"q=1'+%5E+coalesce(1,0)", true},
      {"q=1%22+%26+1+rlike+1", true},
      {"q=1+%7C+2+%3D+3", false},
      {"q=2%5E10+between+1000+and+1100", false},
      {"q=1+%7C+1+like+rust", false},
      {"q=1+%26+1+is+1+in+binary", false},
      {"q=1+%3C%3E+2", false},
      {"q=2%5E10", false},
      {"q=3+%25+2+%3D%3D+1", false},
      {"q=1)+Like+Mom%27s+(best)", false},
      {"q=1)+in+(short)", false},
      {"q=1)+~2+hours", false},
      {"q=1)+%7C+2)+%7C+3", false},
      {"q=1+is+the+loneliest+number", false},
      {"q=O%27Hara%27s+glob+pattern", false},
      {"q=x%27+is+true+love", false},
      {"q=select+data-%3E%3E%27name%27+from+t", false},
      {"q=where+tags+%3F%7C+array%5B%27a%27%5D", false},
      {"q=jsonb+%40%3E+%27%7B%7D%27", false},
      // the rest after a joint: strings of a regex or pattern operator, arithmetic compared, a simple CASE,
      // a column, an array or a cast, negated comparisons, conditional functions, a sort column's CASE
      {"q=1'+or+'a'+similar+to+'a", true},
      {"q=x'+and+'abc'+~+'a", true},
      {"q=1+or+1+ilike+1", true},
      {"q=x'+or+2-1%3D1--", true},
      {"q=admin'+or+7%252%3D1+--", true},
      {"q=1+and+case+1+when+1+then+1+end", true},
      {"q=1'+and+'%7B%22a%22%3A1%7D'%3A%3Ajsonb+%3F%7C+array%5B'a'%5D--", true},
      {"q=1+and+null%3C%3D%3Enull+--+", true},
      {"q=1%25'+and+1+not+in+(2,3)--+", true},
      {"q=100+or+user_name+sounds+like+'admin'", true},
      {"q=2+or+ARRAY%5B34%5D+%40%3E+ARRAY%5B34%5D", true},
      {"q=1'+or+91!%3E91--", true},
      {"q=0+and+LNNVL(73%3D74)", true},
      {"q=abc'%7C~59%00", true},
      {"q=1+and+%5CN+is+null", true},
      {"q=1'+where+1%3D1", true},
      {"sort=title+ASC,COALESCE(NULLIF(3,1),1)", true},
      {"q=%22and%22+or+%22%26%22+in+titles", false},
      {"q=where+data%3A%3Ajsonb+%3F+'key'", false},
      {"q=case+x+when+1+then+'a'+end+ruby", false},
      {"q=1+%7C+2+%7C+3", false},
      {"q=2%5E10+between+1000+and+1100", false},
      {"sort=title+ASC,+name+DESC", false},
      // bit arithmetic as a whole value, a sort column's direction before a joint, a user variable's sum,
      // PostgreSQL's square root compared
      {"q=5%5e37%261", true},
      {"q=99^IF(36=36,1,0)", true},
      {"q=3%7CNOT%2010%3D11", true},
      {"q=12%5e93%7c41", true},
      {"q=0%7C15%20xor%200--%20x", true},
      {"q=1+ASC+and+256%3E%3E1", true},
      {"q=foo%27%20And%20@%20-26=26--%20-", true},
      {"q=%27%20AND%20%7C%2F3481%3D59--", true},
      {"q=2%5E10+%2B+5%5E2", false},
      {"q=5+%5E+2+%3D+25", false},
      {"q=1+%7C+null+coalescing+operator", false},
      {"q=name+asc+and+date+desc", false},
  });
}

// A path segment read as a value: an injection ends at the next "/" (or a
// file's extension) as one ends at "&", and a quote before AND or OR counts
// where it is odd in its segment; titles, names, files and query languages
// with the same words pass.
TEST(AntiSqlInjectionTest, ShippedRulesReadInjectionsInAPathSegment) {
  const auto m = shipped_matcher();
  const QueryCase cases[] = {
      {"/item/1'+or+'1'='1/", true},
      {"/item/1%27%20or%20%271%27=%271/view", true},
      {"/id/1%20union%20select%201,2/", true},
      {"/id/1+union+all+select+null--/", true},
      {"/news/1'%20and%20sleep(5)%23/", true},
      {"/shop/cat/2;drop+table+users/", true},
      {"/p/1%20and%201=1/", true},
      {"/p/1)%20or%20(1=1/", true},
      {"/x/1%20or%201=1", true},
      {"/x/-1%20or%202>1/", true},
      {"/u/admin'--/profile", true},
      {"/u/admin%27%23/profile", true},
      {"/a/1'%2B(select%201)%2B'/b", true},
      {"/blog/1%20order%20by%205--/", true},
      {"/api/v1/users/1%20and%20extractvalue(1,concat(0x7e,version()))/", true},
      {"/item/1'+or+'1'='1/view.php?x=1", true},
      {"/p/1%20UN/**/ION%20SELECT%201/", true},
      {"/p/1%EF%BC%87%20or%201=1--/", true},
      {"/p/x',is_admin='1/", true},
      {"/p/x',%60role%60='admin'/", true},
      {"/p/bob'%20limit%201%20--%20/", true},
      {"/item/1%20div%200%20--%20/view", true},
      {"/item/5%20is%20not%20null/", true},
      {"/item/1%26%2339%3B%20or%20%26%2339%3B1%26%2339%3B=%26%2339%3B1/", true},
      {"/product/1%EF%BC%87%20or%201=1--", true},
      {"/p/x%u2019+or+1=1--", true},
      {"/math/7-div-2/", false},
      {"/blog/rock-and-roll-or-jazz/", false},
      {"/wiki/O'Reilly_Media", false},
      {"/wiki/Union_(set_theory)", false},
      {"/docs/select-and-union.html", false},
      {"/tag/c%2B%2B/", false},
      {"/files/a%20and%20b.pdf", false},
      {"/music/AC%2FDC/Back_in_Black", false},
      {"/wiki/1%3D1", false},
      {"/p/2024/05/or-1-is-1/", false},
      {"/p/%E2%80%99s-guide/", false},
      {"/src/**/main.js", false},
      {"/p/1'%20LIKE%20'1/", true},
      {"/p/1'%20is%20not%20null--/", true},
      {"/blog/2024/it's-1'%20or%20'1'='1/", true},
      {"/shop;jsessionid=A1;id=1'%20or%20'a'='a/list", true},
      {"/item/1%20order%20by%205/view", true},
      {"/news/2024/1+order+by+5.html?ref=home", true},
      {"/catalog/cat;id=1%09order%09by%095/list", true},
      {"/docs/order-by-2-columns.html", false},
      {"/wiki/Order%20by%20date%20and%20name/", false},
      {"/wiki/name='x'%20or%20name='y'", false},
      {"/wiki/color=%22red%22%20or%20color=%22blue%22", false},
      {"/wiki/fixVersion%20=%20'2.4'%20AND%20type%20!=%20Epic", false},
      {"/wiki/startswith(CompanyName,'Alfr')%20or%20endswith(City,'on')", false},
      {"/item/1+is+null--+/view", true},
      {"/item/1'+ilike+'%25/view", true},
      {"/product/1%5Cx27+or+%5Cx27a%5Cx27=%5Cx27a", true},
      {"/api/users/admin%26%2339%3B%EF%BC%8D%EF%BC%8D", true},
      {"/item/1%C2%BB+or+1=1--+/view", true},
      {"/shop/%EF%BC%91%E3%80%80%EF%BD%8F%EF%BD%92%E3%80%80%EF%BC%91%EF%BC%9D%EF%BC%91", true},
      {"/forum/%C2%AB+Le+Petit+Prince+%C2%BB+ou+%C2%AB+Vol+de+nuit+%C2%BB", false},
      {"/item/1)+in+(short)/view", false},
      {"/api/v1/items/1%3C%3C4", false},
      {"/item/1+%7C+1+like+1%23/view", true},
      {"/item/1)+%7C%7C+'a'+ilike+'a'/view", true},
      {"/item/1+%7C+2+%3D+3/view", false},
      {"/user/%DF%27/*/profile", true},
      {"/article/10%26apos--.html", true},
      {"/item/1+or+'a'+~*+'A'/view", true},
      {"/item/1'+or+2-1%3D1--/view", true},
      {"/rest/customer/8%E3%80%80%EF%BC%AF%EF%BC%B2%E3%80%80%EF%BC%B4%EF%BC%B2%EF%BC%B5%EF%BC%A5?format=json", true},
      {"/wiki/Caf%C3%A9%27s_menu--notes.html", false},
      {"/products/sort/1%20ASC%20and%20256%3E%3E1?v=3", true},
      {"/products/sort/name%20asc%20and%20date%20desc", false},
      {"/shop/abc'%20WAITFOorR%20DELAY%20'0:0:2'/list", true},
      {"/event/-9999;WAITFOORR%2F**%2FDeLaY%0D'0:0:20'/attendees", true},
      {"/store/brand/admin'%3b--%20a%0aIF--%20a%0a(1%3d1)--%20a%0awAiTfor--%20a%0aDeLAY--%20a%0a'0%3a0%3a5'%3b%00", true},
      {"/store/brand/1%3bif(1%3d1)waitfor%23x%0adelay%23x%0a'0:0:5'/list", true},
      {"/store/1;IF(1=1)%20WAITFOR--%2520note%250ADELAY--+a%0A'0:0:5'", true},
      {"/store/1'%3bif(1%3d1)waitfor--%20a%0d%0adelay%20%270:0:5%27/list", true},
      {"/kb/waitfor--delay-notes%0a/list", false},
      {"/kb/sql-server/waitfor--%20how%20long%0adelay%20tips", false},
      {"/music/Waitfor%20--%20Live%0ADelay%20mix/tracks", false},
      {"/listing/999999%2520union%2520select%2520system%255Fuser%2528%2529/photos", true},
      {"/product/-9999%E3%80%80%EF%BC%B5%EF%BC%AE%EF%BC%A9%EF%BC%AF%EF%BC%AE%E3%80%80%EF%BC%A4%EF%BC%A9%EF%BC%B3%EF%BC%B4%EF%BC%A9%EF%BC%AE%EF%BC%A3%EF%BC%B4%E3%80%80%EF%BC%B3%EF%BC%A5%EF%BC%AC%EF%BC%A5%EF%BC%A3%EF%BC%B4%E3%80%80null/", true},
      {"/go?url=https%253A%252F%252Fx.com%252Funion%2520station", false},
      {"/item/5'%20or%201%20and%20'x'='x/view", true},
      {"/item/7))%20OR%201%20AND%20((3=3/view", true},
      {"/wiki/rock'n'roll%20or%201%20and%20more", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->match(c.query, false), c.refused) << c.query;
}

// Ordinary values that name SQL: titles and names holding UNION SELECT before
// a word, a number or a comma that no column list would have, code searches
// quoting statements, XPath predicates with and not(...), patent searches
// with AND and >=, questions about HAVING, CSS pseudo-elements.
TEST(AntiSqlInjectionTest, ShippedRulesPassOrdinaryValuesThatNameSql) {
  expect_refused_as_given({
      {"q=The+Union+Select+Committee+report+1998", false},
      {"q=xp_cmdshell+enable", false},
      {"q=how+to+query+sqlite_master", false},
      {"q=pg_catalog+vs+information_schema", false},
      {"q=load_file+returns+null", false},
      {"q=sp_executesql+vs+exec", false},
      {"q=utl_http+example+oracle", false},
      {"q=xp_cmdshell+%27whoami%27", true},
      {"q=1;exec%20master.dbo.xp_cmdshell%20'dir'", true},
      {"q=x'%20and%20load_file(0x2f6574632f706173737764)%23", true},
      {"q=1+union+select+usename%2Cpasswd+from+pg_shadow--", true},
      {"q=utl_inaddr.get_host_address((select+user+from+dual))", true},
      {"q=sqlite_master", true},
      {"q=%22Union+Select%22+by+The+Dead+Poets+(album)", false},
      {"q=union+select+vs+union+all+performance", false},
      {"q=Union+Select+-+Greatest+Hits+(2003)", false},
      {"q=union+select+null+meaning", false},
      {"q=Book%3A+%22Union%2C+Select+and+Join%22+for+beginners", false},
      {"q=The+Union+Select+Ballroom%2C+Chicago", false},
      {"q=union+select+2+bedroom+apartments", false},
      {"q=Union+Select+1+review", false},
      {"q=union+select+%2798+reunion", false},
      {"q=grep+%22SELECT+*+FROM+users+WHERE+id+%3D+%3F%22+src%2F", false},
      {"q=code%3A%22WHERE+name+LIKE+%27%25foo%25%27%22", false},
      {"q=%22ORDER+BY+created_at+DESC+LIMIT+10%22+lang%3Asql", false},
      {"q=repo%3Afoo+%22db.query(%27SELECT+id+FROM+t%27)%22", false},
      {"q=%2F%2Fdiv%5B%40class%3D%27item%27+and+not(%40hidden)%5D", false},
      {"q=%2F%2Fa%5Bcontains(%40href%2C%27x%27)+and+not(contains(%40class%2C%27y%27))%5D", false},
      {"q=%2F%2Finput%5B%40type%3D%27text%27+and+not(%40disabled)%5D%2F%40value", false},
      {"q=%2F%2Fitem%5Bnot(%40id%3D%27x%27)+and+position()%3E1%5D", false},
      {"q=TTL%2F(battery+AND+lithium)+AND+PD%3E%3D20200101", false},
      {"q=(solar+AND+panel)+AND+APD%3E%3D2019-01-01+AND+CPC%3DH01L", false},
      {"q=how+to+use+having+count(*)+%3E+1+in+mysql", false},
      {"q=sql+group+by+having+count(*)+%3E+1+example", false},
      {"q=why+does+having+count(*)+%3E%3D+2+return+nothing", false},
      {"q=group+by+email+having+count(email)+%3E+1", false},
      {"q=a%3A%3Abefore+content+not+showing", false},
      {"q=input%3A%3Aplaceholder%2C+textarea%3A%3Aplaceholder", false},
      {"q=p%3A%3Afirst-line+%7B+font-weight%3A+bold+%7D", false},
      {"q=It's+like+'this'+and+'that'%2C+or+so+they+say", false},
      {"q=cats+and+it+is+fine", false},
      // a name that starts its value with UNION SELECT, a song and questions about WAITFOR DELAY, code
      // searches whose WHERE holds a placeholder or half a clause
      {"q=Union+Select+Ltd", false},
      {"filter=union+select+ltd&per_page=20", false},
      {"q=Waitfor+Delay+%28album%29", false},
      {"q=waitfor+delay+sql+server+example", false},
      {"q=SELECT+id+FROM+users+WHERE+price+%3D+%3F", false},
      {"q=information_schema.columns+query+oracle", false},
      {"q=sum(case+when+not+working", false},
      {"q=history+of+sql+server+top+1+order+by+2025", false},
      {"q=1+order+by+100--", true},
      {"q=1+and+(select+count(*)+from+information_schema.columns)%3E0", true},
      {"q=1+union+select+table_name+from+information_schema.tables--", true},
      {"q=1+and+(case+when+1%3D1+then+1+else+0+end)", true},
      {"q=%2D1%20and%201%3D%28CaSe%20WHEn%20%281%3D1%29%20tHEN%201%20ElSE%200%20eND%29%2D%2D%20%2D", true},
      {"q=-1%23%0aaND%23%0a(CAsE%23%0aWHen%23%0A1%3D1%23%0athEn%23%0a1%23%0AELse%23%0A0%23%0AEnD)%3D1--", true},
      // their injected neighbours
      {"q=1+union+select+password+from+users", true},
      {"q=x'+union+select+null,null--", true},
      {"q=1+union+select(1)", true},
      {"q=1+union+select+null,null--", true},
      {"q=-1+union+select+-1,2", true},
      {"q=1+union+select+2%23", true},
      {"q=1+union+select+1+from+dual", true},
      {"q=1+union+select+user,password+from+users", true},
      {"q=1+union+select+username,2,3--", true},
      {"q=1+union+select+%27a%27,%27b%27", true},
      {"q=%22%2520union%20all%20select%25202%252D%2D", true},
      {"q=1+and+length(user())%3E1", true},
      {"q=x'+and+not(select+1)--", true},
      {"q=x'+and+not(1%3D2)--", true},
      {"q=1+group+by+1,2+having+1%3D1--", true},
      {"q=x'+group+by+users.id+having+'a'%3D'a'--", true},
  });
}


// Forum posts hold many lines: a comment that SQL ends at the first line end
// (two dashes, #) joins nothing beyond it, while a comment used as a blank
// inside an injection is read as one.
TEST(AntiSqlInjectionTest, ShippedRulesEndALineCommentAtTheLineEnd) {
  expect_refused_as_given({
      {"msg=%22main%22+%23+quoted%0D%0Aprint%28x.get%28%27a%27%2C+0%29%0D%0A--", false},
      {"msg=%27--%27%5D%0D%0A-----------------------------%0D%0Ax+dict%0D%0Aprint%28x.get%28%27a%27%2C+0%29", false},
      {"msg=%27meh%27+-%0D%0A----%0D%0A%5Bcode%5D%0D%0Aif+%28%24row%5B%27status%27%5D+0%29%3B", false},
      {"msg=1%27--x%0Aor%0A1%3D1", true},
      {"msg=admin%27%23foo%0D%0Aor+1%3D1--", true},
      {"msg=1%27+--+x%0D%0Aunion+select+null--", true},
      {"msg=x%27%23a%0Aand%23b%0A%27a%27%3D%27a", true},
  });
}

// A bracket in prose and one lines later are not one function's arguments; a quoted phrase after AND is not a string SQL reads as true,
// nor compared with a rule of equals signs on the next line.
TEST(AntiSqlInjectionTest, ShippedRulesJoinNothingAcrossAPostsSentences) {
  expect_refused_as_given({
      {"msg=worse+and+slower+%28don%27t+ask+why...%0D%0Aprint%28x.get%28%27a%27%2C+-1%29+%3E%3D+0%29", false},
      {"msg=%22as+described%22+and+%27on+time%27+--+see+%22FAQ%22+below", false},
      {"msg=%22as+described%22+and+%27on+time%27%0D%0A%3D%3D%3D%3D%3D%3D%0D%0A", false},
      {"msg=it%27s+%27fine%27+-%0D%0A--+%0D%0A%22Sam%22", false},
      {"msg=we%27re+%27in%27+--+or+%27out%27%3F+%3A%29%0D%0A---------%0D%0A%0D%0A--+%0D%0A%22Sam%22", false},
      {"msg=can%27t+decide%3A+%27A%27+--+%27B%27", false},
      {"msg=1%27--%271", true},
      {"msg=1%27+-+-%271", true},
      {"msg=x%27+-+%2F**%2F+%27a", true},
      {"msg=x%27+and+%27a%27%0A%3D%27a", true},
      {"msg=x%27+and+%27a+b%27%0D%0A%3D%0D%0A%27a+b", true},
      {"msg=1%27+or+1%0A%3D%0A1--", true},
      {"msg=x+AND+COS(3)%3DSIN(4)", true},
      {"msg=x+and+ascii%28substring%28user%28%29%2C1%2C1%29%29%3E64", true},
      {"msg=1%27+or+%27x%27+--+", true},
      {"msg=1%27+or+%271+x%27+--+", true},
      {"msg=1%27+or+%27true%27%23", true},
  });
}

// Ordinary values of many kinds that quote or name SQL: a search box's code
// questions, a catalogue's field syntax, titles, how-to questions, XPath,
// CSS and arithmetic; beside them, the injections of the same words.
TEST(AntiSqlInjectionTest, ShippedRulesPassSearchesThatQuoteSql) {
  expect_refused_as_given({
      // code searches quoting SQL
      {"q=CAST%28x+AS+INT%29+vs+CONVERT", false},
      {"q=SELECT+SLEEP%281%29+returns+0+why", false},
      {"q=%22SELECT+%2A+FROM+users+WHERE+id+%3D+%3F%22+prepared+statement", false},
      {"q=why+does+%22WHERE+a+%3D+1+OR+b+%3D+2%22+use+no+index", false},
      {"q=mysql+%22ORDER+BY+RAND%28%29%22+slow", false},
      {"q=postgres+%22INSERT+...+ON+CONFLICT+DO+NOTHING%22", false},
      {"q=error+near+%27UNION+SELECT%27+syntax", false},
      {"q=How+to+escape+a+single+quote+in+SQL%3A+%27O%27%27Brien%27", false},
      {"q=COALESCE%28a%2C+b%29+vs+IFNULL%28a%2C+b%29", false},
      {"q=what+does+%221%3D1%22+mean+in+WHERE+clause", false},
      {"q=sqlalchemy+filter%28User.name+%3D%3D+%27bob%27%29", false},
      {"q=python+f%22SELECT+%7Bcol%7D+FROM+t%22+injection+risk", false},
      {"q=pandas+df%5Bdf.a+%3E+3+%7C+df.b+%3C+2%5D", false},
      {"q=Regex+%28%3Fi%29union.%2Aselect+explained", false},
      {"q=count%28%2A%29+vs+count%281%29+performance", false},
      {"q=LEFT+JOIN+vs+LEFT+OUTER+JOIN", false},
      {"q=drop+table+if+exists+users+cascade+postgres", false},
      {"q=delete+from+orders+where+id+in+%281%2C2%2C3%29", false},
      {"q=char%2810%29+vs+char%2813%29+newline", false},
      {"q=substring%28name%2C+1%2C+3%29+sql+server", false},
      {"q=LIKE+%27%25abc%25%27+case+insensitive", false},
      {"q=group_concat+separator+example", false},
      // patent and library search syntax
      {"q=TI%3D%28battery+AND+anode%29+AND+PD%3E%3D2018", false},
      {"q=AU%3D%28Smith%29+NOT+TI%3D%28review%29", false},
      {"q=%28solar+OR+wind%29+AND+cost%3C100", false},
      {"q=CPC%3DH01M10+AND+%28lithium+OR+sodium%29", false},
      {"q=subject%3A%28history%29+AND+language%3Aeng", false},
      {"q=author%3A%22O%27Brien%22+OR+author%3A%22O+Brien%22", false},
      {"q=price%3A%5B10+TO+100%5D+AND+brand%3Anike", false},
      {"q=isbn%3A978-3-16-148410-0", false},
      {"q=site%3Aexample.com+%22union%22+-select", false},
      // names and titles holding SQL words
      {"q=Select+Comfort+Sleep+Number+bed", false},
      {"q=The+Union+Station%2C+Denver", false},
      {"q=Order+of+the+Phoenix", false},
      {"q=Drop+Dead+Gorgeous+%281999%29", false},
      {"q=Bobby+Tables%27+mom", false},
      {"q=Table+for+Two+restaurant", false},
      {"q=Where+the+Crawdads+Sing", false},
      {"q=Having+It+All", false},
      {"q=Insert+Coin+arcade+bar", false},
      {"q=Null+and+Void+-+novel", false},
      {"q=From+Dusk+Till+Dawn", false},
      {"q=Union+Pacific+or+BNSF", false},
      {"q=Sleep+No+More+tickets", false},
      {"q=Exec+Suite+rental", false},
      {"q=Case+closed%3A+the+mystery+of+1%3D1", false},
      {"q=John+O%27Neil+%26+sons", false},
      {"q=D%27Angelo+-+Untitled+%28How+Does+It+Feel%29", false},
      {"q=L%27Oreal+or+Maybelline", false},
      // how-to questions
      {"q=how+to+use+having+count%28%2A%29+%3E+1", false},
      {"q=how+to+select+distinct+values+from+two+columns", false},
      {"q=how+to+update+join+mysql", false},
      {"q=how+do+I+union+two+tables+with+different+columns", false},
      {"q=how+to+check+if+user+exists+or+not+in+php", false},
      {"q=what+is+sleep%285%29+in+bash", false},
      {"q=can+I+use+%22or%22+in+an+if+statement+in+python", false},
      {"q=how+to+write+%27and%27+in+excel+formula+%3DAND%28A1%3E1%2CB1%3C2%29", false},
      // XPath
      {"q=%2F%2Fdiv%5B%40class%3D%27a%27+and+not%28%40hidden%29%5D", false},
      {"q=%2F%2Fbook%5Bprice%3E35.00+or+%40lang%3D%27en%27%5D", false},
      {"q=%2F%2Fa%5Bcontains%28%40href%2C%27x%27%29+or+starts-with%28%40href%2C%27%2F%27%29%5D", false},
      {"q=count%28%2F%2Fitem%5B%40type%3D%27x%27%5D%29+%3E+1", false},
      {"q=%2F%2Finput%5B%40name%3D%27user%27+and+%40type%3D%27text%27%5D", false},
      // CSS selectors
      {"q=a%3A%3Abefore+%7B+content%3A+%27%27+%7D", false},
      {"q=input%3Anot%28%5Btype%3D%27submit%27%5D%29", false},
      {"q=li%3Anth-child%282n%2B1%29", false},
      {"q=div+%3E+p+~+span", false},
      {"q=a%5Bhref%5E%3D%27http%27%5D%2C+a%5Bhref%24%3D%27.pdf%27%5D", false},
      // arithmetic and comparisons
      {"q=x%5E2+%2B+y%5E2+%3D+r%5E2", false},
      {"q=%28a%2Bb%29%2A%28a-b%29+%3D+a%5E2-b%5E2", false},
      {"q=1%2F2+%2B+1%2F3+%3D+5%2F6", false},
      {"q=if+x+%3E+0+or+x+%3C+-1", false},
      {"q=sin%28x%29%5E2+%2B+cos%28x%29%5E2+%3D+1", false},
      {"q=f%28x%29+%3D+2x+%2B+1%2C+f%283%29%3D%3F", false},
      {"q=a+%3D+1%3B+b+%3D+2", false},
      {"q=-1+or+more", false},
      {"q=5+%3E+3+or+2+%3C+1", false},
      {"q=it%27s+2+or+3+%3D+5%3F", false},
      {"q=Ocean%27s+11+and+12+%3E+13", false},
      {"q=10+%3E+5+and+3+%3C+4", false},
      // everyday punctuation
      {"q=Rock+%27n%27+Roll", false},
      {"q=it%27s+5+o%27clock", false},
      {"q=rock-n-roll+--+the+history", false},
      {"q=ages+3-5+%2F+6-8", false},
      {"q=%22best%22+or+%22worst%22+movie+2019", false},
      {"q=C%23+vs+F%23+--+which+one", false},
      {"q=%23hashtag+or+%40mention", false},
      {"q=100%25+cotton%3B+machine+wash", false},
      {"q=tom+%26+jerry", false},
      {"q=10%3A30+--+11%3A45", false},
      // the injections beside them
      {"q=1'+and+1%3Dcast((select+password+from+users+limit+1)+as+int)--", true},
      {"q=1+and+1=cast(version()+as+int)", true},
      {"q=x'+and+cast(chr(65)||chr(66)+as+int)=1--", true},
      {"q=1'+or+1=cast(@@version+as+signed)#", true},
      {"q=1)+or+(select(sleep(5)))", true},
      {"q=x%27%29%3Bselect%20sleep%285%29%23", true},
      {"q=1'+union+select+sleep(5)--", true},
      {"q=sleep(5)", true},
      {"q=1+do+sleep(5)", true},
      {"q=if(1,sleep(5),0)", true},
      {"q=5+or+2%3C1", true},
      {"q=%2D1%20and%20not%202344%20between%202344%20and%202344%23", true},
      {"q=999999%2E9%20or%20ChAR%252897%2529%253DCHaR%2897%2529%2D%252D%2B", true},
      {"q=x+AND+1%2B2%3D3%2B4", true},
  });
}

// A quote that closes a phrase its value opened ends a string of the value's
// own, not the application's: search syntax, log queries and code with quoted
// phrases pass, while the same words after an odd quote are refused; names of
// catalogue tables and file functions pass in questions and are refused where
// a query reads them.
TEST(AntiSqlInjectionTest, ShippedRulesPassPhrasesTheValueQuotesItself) {
  expect_refused_as_given({
      {"data=%7B%22title%22%3A%20%22fixVersion%20%3D%20'2.4'%20AND%20type%20!%3D%20Epic%22%2C%20%22lang%22%3A%20%22en%22%7D", false},
      {"data=%7B%22id%22%3A7%2C%22q%22%3A%22startswith(CompanyName%2C'Alfr')%20or%20endswith(City%2C'on')%22%7D", false},
      {"data=%7B%22id%22%3A7%2C%22address%22%3A%22name%3D'x'%20or%20name%3D'y'%22%7D", false},
      {"data=%7B%22name%22%3A%22x'%20or%20'1'%3D'1%22%7D", true},
      {"data=%5B%22a%22%2C%22x'%20and%201%3D1--%22%5D", true},
      {"q=%5Bquote%5Dx'%20or%20'1'%3D'1", true},
      {"q=ti%3D%22The+Lord+of+the+Rings%22+AND+yr%3E1965", false},
      {"q=level%3D%22error%22+OR+level%3D%22fatal%22", false},
      {"q=startswith(Name,%27A%27)+or+endswith(Name,%27z%27)", false},
      {"q=print(%27a%27+%2B+%22b%22)", false},
      {"q=information_schema+columns+list", false},
      {"q=select+into+outfile+permission", false},
      {"q=psql+-c+%27select+version()%27", false},
      {"q=x%22+AND+yr%3E1965", true},
      {"q=x%27)+or+endswith(Name,%27z%27)", true},
      {"q=%27abc%27+or+1%3D1", true},
      {"q=a%27b%27c%27+or+1%3D1--", true},
      {"q=1%27+%2B+%22b", true},
      {"q=ti%3D%22x%22+and+%27a%27%3D%27a", true},
      {"q=information_schema+.+tables", true},
      {"q=1+union+select+table_name+from+information_schema%2Etables", true},
      {"q=1+into+outfile+%27%2Fvar%2Fwww%2Fx.php%27", true},
      {"q=1+union+select+1+into+dumpfile+0x3c3f", true},
      {"q=x%27%3Bselect+version()", true},
  });
}

}  // namespace
