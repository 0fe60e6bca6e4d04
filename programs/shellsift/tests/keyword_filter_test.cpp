// The pre-filter may only skip rules that cannot hit: every line a pattern
// matches holds one of the texts the filter requires of it.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <cctype>
#include <fstream>
#include <sstream>

#include "keyword_filter.h"

using vorn::shellsift::KeywordFilter;
using vorn::shellsift::MultiFinder;
using vorn::shellsift::required_literals;
using vorn::shellsift::file_condition_texts;
using vorn::shellsift::file_exclusion_texts;

namespace {

using Texts = std::vector<std::string>;

TEST(RequiredLiterals, WhatEachPatternNeeds) {
  struct Case {
    const char* pattern;
    std::optional<Texts> texts;
  } cases[] = {
      {"eval", Texts{"eval"}},
      {".*Eval\\s*\\(.*", Texts{"eval"}},
      {".*\\$_(POST|GET)\\[.*", Texts{"$_get", "$_post"}},  // text before plain alternatives joins them
      {"ab+c", Texts{"ab"}},           // a repeated letter ends the run after itself
      {"abc?d", Texts{"ab"}},          // an optional letter leaves the run before it
      {"x(yz)*w", Texts{"x"}},         // an optional group requires nothing
      {"(?i)x_.(aa|bbb)", Texts{"x_"}},  // of equal shortest texts, the one of fewer texts
      {"xy(aa|bbb)+", Texts{"xy"}},        // a repeated group is not joined
      {"a(b(c|d))e", Texts{"bc", "bd"}},   // a group with more than alternatives is not joined again
      {"a|bc", Texts{"a", "bc"}},
      {"a|", std::nullopt},            // an empty branch matches without text
      {"[abc]+", std::nullopt},
      {"\\x41BC", std::nullopt},       // escapes with arguments are not read
      {"\\$(\\w+)=x;\\1\\(", Texts{"=x;"}},  // a back-reference is text of its own, as a class is
      {"(a)\\10", std::nullopt},       // a reference of two digits is not read
      {"(?x) a b", std::nullopt},      // free-spacing mode
      {"foo\\Qbar\\E", std::nullopt},
      {"(?=abc)x", Texts{"x"}},        // a look-ahead requires nothing
      {"a{0,3}bcd", Texts{"bcd"}},
      {"a{2}bcd", Texts{"bcd"}},
      {"ab{", std::nullopt},
      {"(?#note)xyz", Texts{"xyz"}},
      {"\\.\\(\\)x", Texts{".()x"}},
      // Word and buffer boundaries match no text of their own.
      {"\\<eval\\>", Texts{"eval"}},
      {"\\`ab\\'", Texts{"ab"}},
      {".*\\<system\\(.*", Texts{"system("}},
  };
  for (const auto& c : cases) {
    auto got = required_literals(c.pattern);
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, c.texts) << c.pattern;
  }
}

// Every line a pattern matches contains one of its required texts.
TEST(RequiredLiterals, NeverRequireWhatAMatchLacks) {
  const char* patterns[] = {
      ".*\\b(eval|assert)\\s*\\(\\s*\\$_(POST|GET|REQUEST|COOKIE|SERVER)\\b.*",
      ".*\\$\\{\\s*['\"]_(POST|GET)['\"]\\s*\\}.*",
      ".*(\\\\x[0-9a-fA-F]{2}){4,}.*",
      ".*\\bpreg_replace\\s*\\(\\s*['\"]/[^'\"]*/[imsx]*e[imsx]*['\"].*",
      "(?i).*request(\\.form)?\\(.*",
      ".*a+b?c*(de|fgh)+?.*",
      ".*\\<eval\\>\\s*\\(.*",
      "\\`eval\\(.*\\)\\'",
      ".*\\b(system|exec)\\s*\\([^;]*\\$_(POST|GET)\\b.*",
      ".*(?<!\\w)eval\\s*\\(.*(post|base64_decode\\(\\$_(get|cookie)).*",
      ".*\\$(\\w+)\\s*=\\s*\\$_(post|get)\\b[^;]*;.*\\barray_map\\s*\\(\\$\\1\\s*[,)].*",
  };
  const char* lines[] = {
      "@eval($_POST['x']);", "ASSERT ( $_get[1]);", "${'_POST'}", "$x=\"\\x41\\x42\\x43\\x44\";",
      "preg_replace('/a/e', $b, $c);", "Request.Form(\"a\")", "aade", "aafghfgh", "bde", "zzz",
      "eval($_COOKIE)", "x = ${ \"_GET\" } ;", "system($_GET['c']);", "EXEC ( 'ls' . $_post[1])",
      "eval(base64_decode($_COOKIE['a']))", "eval(post)", "$f = $_GET['f']; array_map($f, $a);",
  };
  for (const char* p : patterns) {
    const auto texts = required_literals(p);
    ASSERT_TRUE(texts) << p;
    boost::regex re(p, boost::regex::perl | boost::regex::icase);
    MultiFinder finder(*texts);
    // The filter also asks for the pattern's other requirements.
    KeywordFilter filter({}, {p});
    for (std::string_view line : lines) {
      if (!boost::regex_match(line.begin(), line.end(), re, boost::match_any)) continue;
      std::vector<char> found;
      finder.scan(line, found);
      EXPECT_NE(std::count(found.begin(), found.end(), 1), 0)
          << p << " matches \"" << line << "\" without any text it requires";
      filter.finder().scan(line, found);
      EXPECT_TRUE(filter.pattern_rule(0).holds(found)) << p << " matches \"" << line << "\" but the filter skips it";
    }
  }
}

// A short text a pattern needs besides its own narrows its lines once
// another pattern has the finder look for that text anyway; alone, it would
// mark nearly every line and is left out.
TEST(RequiredLiterals, AShortFurtherTextNarrowsWhereTheFinderHoldsIt) {
  const std::string wrapper = ".*call_user_func\\s*\\(.*\\\\x.*";
  const std::string escapes = ".*\\\\x[0-9a-f]{2}.*";
  KeywordFilter alone({}, {wrapper});
  KeywordFilter beside({}, {wrapper, escapes});
  boost::regex re(wrapper, boost::regex::perl | boost::regex::icase);
  struct Case {
    const char* line;
    bool beside_lets_through;
  } cases[] = {
      {"call_user_func($f, $args);", false},
      {"call_user_func(\"\\x73ystem\", $c);", true},
      {"$a = \"\\x41\";", false},
  };
  for (const auto& c : cases) {
    std::vector<char> found;
    alone.finder().scan(c.line, found);
    const bool alone_through = alone.pattern_rule(0).holds(found);
    beside.finder().scan(c.line, found);
    const bool beside_through = beside.pattern_rule(0).holds(found);
    EXPECT_EQ(beside_through, c.beside_lets_through) << c.line;
    // Only the short text's own absence is skipped: a match always passes.
    EXPECT_EQ(alone_through, std::string_view(c.line).find("call_user_func") != std::string_view::npos) << c.line;
    if (boost::regex_match(c.line, re)) EXPECT_TRUE(beside_through) << c.line;
  }
}

// The starter database's expressions can all be filtered.
TEST(RequiredLiterals, EveryStarterExpressionHasRequiredText) {
  std::ifstream in(VORN_STARTER_RULES);
  ASSERT_TRUE(in) << VORN_STARTER_RULES;
  int expressions = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("re ", 0) != 0) continue;
    const std::string pattern = line.substr(line.find(' ', line.find(' ', 3) + 1) + 1);
    ++expressions;
    EXPECT_TRUE(required_literals(pattern)) << pattern;
  }
  EXPECT_GT(expressions, 10);
}

// A pattern's file condition: the texts of an opening "(?#file: ...)"
// comment, folded and trimmed; none elsewhere or unclosed.
TEST(FileCondition, TextsOfTheOpeningComment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(file_condition_texts("(?#file: $_POST | php://input|)\\s*eval.*"), (V{"$_post", "php://input"}));
  EXPECT_EQ(file_condition_texts("(?#file:x)y"), (V{"x"}));
  EXPECT_EQ(file_condition_texts(".*(?#file: x)eval.*"), V{});
  EXPECT_EQ(file_condition_texts("(?#files: x)eval"), V{});
  EXPECT_EQ(file_condition_texts("(?#file: x"), V{});
}

// Its file exclusion: the texts of an opening "(?#unless: ...)" comment, alone
// or after the file condition; the two do not mix.
TEST(FileCondition, ExclusionTextsOfAnOpeningComment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(file_exclusion_texts("(?#unless: TryParse( |x)eval.*"), (V{"tryparse(", "x"}));
  EXPECT_EQ(file_exclusion_texts("(?#file: a|b)(?#unless: c)eval.*"), V{"c"});
  EXPECT_EQ(file_condition_texts("(?#file: a|b)(?#unless: c)eval.*"), (V{"a", "b"}));
  EXPECT_EQ(file_condition_texts("(?#unless: c)(?#file: a)eval.*"), V{"a"});
  EXPECT_EQ(file_exclusion_texts("(?#file: a)eval(?#unless: c).*"), V{});
  EXPECT_EQ(file_exclusion_texts("(?#unlessx: c)eval"), V{});
}

TEST(MultiFinder, FindsOverlappingTextsIgnoringAsciiCase) {
  MultiFinder f({"he", "she", "his", "hers", "\xc3\x89t"});
  std::vector<char> found;
  f.scan("uSHErs \xc3\xa9T", found);
  EXPECT_EQ(found, (std::vector<char>{1, 1, 0, 1, 0}));  // the non-ASCII byte does not fold
  f.scan("", found);
  EXPECT_EQ(found, (std::vector<char>{0, 0, 0, 0, 0}));

  KeywordFilter filter({"", "Passthru"}, {"eval", "[a-z]+"});
  std::vector<char> plain, patterns;
  filter.candidates("x = PASSTHRU(1);", plain, patterns);
  EXPECT_EQ(plain, (std::vector<char>{1, 1}));      // an empty keyword hits everything
  EXPECT_EQ(patterns, (std::vector<char>{0, 1}));   // an unreadable pattern is always tried

  // Every requirement of the pattern must be met, not only the one it is filed under.
  KeywordFilter both({}, {".*\\beval\\s*\\(.*\\$_(post|get).*"});
  both.candidates("eval($x); $get = 1;", plain, patterns);
  EXPECT_EQ(patterns, (std::vector<char>{0}));
  both.candidates("eval($_GET[1]);", plain, patterns);
  EXPECT_EQ(patterns, (std::vector<char>{1}));
}

// Both widths of the automaton's table (a small set of texts, and one whose
// states overflow 16-bit cells) find what a plain search finds, line by line.
TEST(MultiFinder, EitherTableWidthFindsWhatAPlainSearchFinds) {
  std::uint32_t seed = 12345;
  auto next_char = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>("abcdEFGH"[(seed >> 16) % 8]);
  };
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::string hay;
  for (int i = 0; i < 6000; ++i) hay += (i % 97 == 96) ? '\n' : next_char();
  for (std::size_t count : {std::size_t{40}, std::size_t{12000}}) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
      std::string t;
      const std::size_t len = 3 + i % 9;
      for (std::size_t k = 0; k < len; ++k) t += next_char();
      texts.push_back(lower(t));
    }
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    MultiFinder f(texts);
    std::vector<char> found;
    f.scan(hay, found);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(found[i] != 0, lower(hay).find(texts[i]) != std::string::npos) << texts[i] << " of " << bytes;
      hits += found[i] != 0;
    }
    EXPECT_GT(hits, 0u);
    // Line by line: a text marked on a line is on that line.
    std::size_t line_marks = 0;
    f.scan_lines(hay, false, [&](std::string_view line, const std::vector<char>& on_line, const auto&) {
      for (std::size_t i = 0; i < texts.size(); ++i)
        if (on_line[i]) {
          ++line_marks;
          EXPECT_NE(lower(std::string(line)).find(texts[i]), std::string::npos) << texts[i];
        }
      return false;
    });
    EXPECT_GE(line_marks, hits);
    if (count > 1000) {
      EXPECT_GT(bytes, 0xFFFFu) << "the large set must overflow 16-bit cells";
    }
  }
}

}  // namespace
