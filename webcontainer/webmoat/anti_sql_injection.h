#pragma once
// The URL rules of the web-container engine: plain texts and regular
// expressions for the part of a URL up to its first "?" and for the part after
// it. Built once per configuration load, then only read.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/regex.hpp>

class CUtility;

class CAntiSQLInjection {
 public:
  using text_list = std::vector<std::string>;
  using pattern_list = std::vector<std::pair<std::string, std::shared_ptr<boost::regex>>>;

  explicit CAntiSQLInjection(std::shared_ptr<CUtility> utility);

  // True when the matcher is active and the requested part of the URL holds
  // one of that part's texts or expressions.
  bool match(const std::string& url, bool parameter_part) const;
  // Split at the first "?": the non-parameter part keeps the "?"; without one
  // it is the whole URL and the parameter part is empty. Nothing is decoded.
  static std::string url_part(const std::string& url, bool parameter_part);

  // Each non-empty pattern compiled (case as written: an expression that
  // ignores case says so itself); a pattern that does not compile raises.
  pattern_list compile_patterns(const text_list& patterns) const;

  // Filled once by the configuration load, before the matcher is installed.
  void set_rules(bool active, text_list non_para_texts, const text_list& non_para_patterns, text_list para_texts,
                 const text_list& para_patterns);
  bool active() const { return active_; }

  // A rule node's children in document order: "item" gives a text,
  // "item_regex" an expression; other names and empty texts are passed over.
  static void read_rule_list(const boost::property_tree::ptree& node, text_list& texts, text_list& patterns);

 private:
  std::shared_ptr<CUtility> utility_;
  bool active_ = false;
  std::shared_ptr<text_list> non_para_texts_;
  std::shared_ptr<pattern_list> non_para_patterns_;
  std::shared_ptr<text_list> para_texts_;
  std::shared_ptr<pattern_list> para_patterns_;
};
