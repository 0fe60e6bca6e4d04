#pragma once
// The URL rules of the web-container engine: plain texts and regular
// expressions for the part of a URL up to its first "?" and for the part after
// it. Built once per configuration load, then only read.
//
// Every rule runs on RE2, whose time is linear in the URL's length whatever
// the rule says: a backtracking matcher let one short query hold a web
// server's worker for seconds. What RE2 cannot take (back-references,
// look-around) drops that rule alone, named by set_rules.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace re2 {
class RE2;
}
class CUtility;

class CAntiSQLInjection {
 public:
  using text_list = std::vector<std::string>;
  // A rule's text and its compiled form; empty when the rule was dropped.
  using pattern_list = std::vector<std::pair<std::string, std::shared_ptr<const re2::RE2>>>;

  // A rule the engine could not take.
  struct dropped_rule {
    bool parameter_part = false;
    bool expression = true;  // item_regex; false: item
    std::string text;
    std::string why;
  };
  using dropped_list = std::vector<dropped_rule>;

  // The most bytes of one part the rules read. A longer part is refused
  // unread: with it, each rule's memory bound keeps a request's work bounded
  // (web servers refuse request lines of more than 8 KiB unless told otherwise).
  static constexpr std::size_t kMaxCheckedBytes = 64 * 1024;
  // What one rule's compiled program and its matcher's state cache may take;
  // a rule that needs more for its program is dropped. A long post with many
  // line comments and quotes keeps more states than 2 MiB hold, and a rule
  // over its cache falls back to a matcher some twenty times slower.
  static constexpr std::int64_t kMaxRuleMemory = 4 << 20;

  explicit CAntiSQLInjection(std::shared_ptr<CUtility> utility);

  // True when the matcher is active and the requested part of the URL holds
  // one of that part's texts or expressions, or is longer than the rules read.
  bool match(const std::string& url, bool parameter_part) const;
  // Split at the first "?": the non-parameter part keeps the "?"; without one
  // it is the whole URL and the parameter part is empty. Nothing is decoded.
  static std::string url_part(const std::string& url, bool parameter_part);

  // Each non-empty pattern compiled, in Perl syntax as RE2 reads it over
  // bytes, case as written (an expression that ignores case says so itself);
  // one that does not compile keeps an empty expression and is added to dropped.
  pattern_list compile_patterns(const text_list& patterns, bool parameter_part, dropped_list& dropped) const;

  // Filled once by the configuration load, before the matcher is installed;
  // gives the rules that were dropped, in the order of the lists.
  dropped_list set_rules(bool active, const text_list& non_para_texts, const text_list& non_para_patterns,
                         const text_list& para_texts, const text_list& para_patterns);
  bool active() const { return active_; }
  // The instructions of every compiled rule: a part's matching costs at most
  // its bytes times these, whatever the rules say.
  std::size_t program_size() const;

  // A rule node's children in document order: "item" gives a text,
  // "item_regex" an expression; other names and empty texts are passed over.
  static void read_rule_list(const boost::property_tree::ptree& node, text_list& texts, text_list& patterns);

 private:
  static std::string_view part_of(const std::string& url, bool parameter_part);
  pattern_list compile(const text_list& rules, bool literal, bool parameter_part,
                       dropped_list& dropped) const;

  std::shared_ptr<CUtility> utility_;
  bool active_ = false;
  // Plain texts are compiled as literals: a search for one in linear time.
  std::shared_ptr<pattern_list> non_para_texts_;
  std::shared_ptr<pattern_list> non_para_patterns_;
  std::shared_ptr<pattern_list> para_texts_;
  std::shared_ptr<pattern_list> para_patterns_;
};
