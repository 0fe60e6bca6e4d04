#include "anti_sql_injection.h"

#include <boost/property_tree/ptree.hpp>

#include "vorn/utility.h"

CAntiSQLInjection::CAntiSQLInjection(std::shared_ptr<CUtility> utility) : utility_(std::move(utility)) {}

std::string CAntiSQLInjection::url_part(const std::string& url, bool parameter_part) {
  const auto q = url.find('?');
  if (q == std::string::npos) return parameter_part ? std::string() : url;
  return parameter_part ? url.substr(q + 1) : url.substr(0, q + 1);
}

bool CAntiSQLInjection::match(const std::string& url, bool parameter_part) const {
  if (!active_) return false;
  const std::string part = url_part(url, parameter_part);
  if (part.empty()) return false;
  const auto& texts = parameter_part ? para_texts_ : non_para_texts_;
  const auto& patterns = parameter_part ? para_patterns_ : non_para_patterns_;
  if (texts)
    for (const auto& t : *texts)
      if (part.find(t) != std::string::npos) return true;
  if (patterns)
    for (const auto& [text, re] : *patterns)
      if (re && boost::regex_search(part, *re)) return true;
  return false;
}

CAntiSQLInjection::pattern_list CAntiSQLInjection::compile_patterns(const text_list& patterns) const {
  pattern_list out;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    // op146 with Boost's default flags: Perl syntax, case as written.
    out.emplace_back(p, utility_->util_make_regex(true, p));
  }
  return out;
}

void CAntiSQLInjection::set_rules(bool active, text_list non_para_texts, const text_list& non_para_patterns,
                                  text_list para_texts, const text_list& para_patterns) {
  active_ = active;
  non_para_texts_ = std::make_shared<text_list>(std::move(non_para_texts));
  para_texts_ = std::make_shared<text_list>(std::move(para_texts));
  non_para_patterns_ = std::make_shared<pattern_list>(compile_patterns(non_para_patterns));
  para_patterns_ = std::make_shared<pattern_list>(compile_patterns(para_patterns));
}

void CAntiSQLInjection::read_rule_list(const boost::property_tree::ptree& node, text_list& texts,
                                       text_list& patterns) {
  for (const auto& [name, child] : node) {
    const std::string& text = child.data();
    if (text.empty()) continue;
    if (name == "item")
      texts.push_back(text);
    else if (name == "item_regex")
      patterns.push_back(text);
  }
}
