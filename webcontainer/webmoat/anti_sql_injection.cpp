/*
 * Decides whether one part of a URL hits a configured rule. read_rule_list sorts configuration
 * nodes into texts and expressions, set_rules compiles the four lists, and match searches the two
 * lists of the part asked for, so checking a whole URL takes two calls. set_rules replaces active_
 * and the lists by plain assignment, so it has to finish before another thread calls match.
 */
#include "anti_sql_injection.h"

#include <boost/property_tree/ptree.hpp>
#include <re2/re2.h>

#include "vorn/utility.h"

CAntiSQLInjection::CAntiSQLInjection(std::shared_ptr<CUtility> utility) : utility_(std::move(utility)) {}

// The result is a view into url and is valid only while that string lives unchanged; url_part
// returns a copy. For "/a?x=1", q is 2, which gives "/a?" and "x=1".
std::string_view CAntiSQLInjection::part_of(const std::string& url, bool parameter_part) {
  const std::string_view u(url);
  const auto q = u.find('?');
  if (q == std::string_view::npos) return parameter_part ? std::string_view() : u;
  return parameter_part ? u.substr(q + 1) : u.substr(0, q + 1);
}

std::string CAntiSQLInjection::url_part(const std::string& url, bool parameter_part) {
  return std::string(part_of(url, parameter_part));
}

bool CAntiSQLInjection::match(const std::string& url, bool parameter_part) const {
  if (!active_) return false;
  const std::string_view part = part_of(url, parameter_part);
  // Expressions such as "a*" match empty text and would otherwise hit every URL without
  // parameters.
  if (part.empty()) return false;
  // 65536 bytes are still searched; 65537 count as a hit, even with no rules loaded.
  if (part.size() > kMaxCheckedBytes) return true;
  const re2::StringPiece text(part.data(), part.size());
  // Texts first, then expressions, each in the order of the file.
  auto found = [&](const std::shared_ptr<pattern_list>& list) {
    // The lists are null until set_rules has run.
    if (list)
      for (const auto& [rule, re] : *list)
        if (re && re2::RE2::PartialMatch(text, *re)) return true;
    return false;
  };
  return parameter_part ? found(para_texts_) || found(para_patterns_)
                        : found(non_para_texts_) || found(non_para_patterns_);
}

CAntiSQLInjection::pattern_list CAntiSQLInjection::compile(const text_list& rules, bool literal,
                                                           bool parameter_part, dropped_list& dropped) const {
  re2::RE2::Options options;
  // URLs are bytes, as the rules were written for: no UTF-8 decoding.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  // As a literal, "php?" needs a real question mark; as an expression its last "p" would be
  // optional.
  options.set_literal(literal);
  // "." takes any byte, as in Perl syntax before.
  options.set_dot_nl(true);
  options.set_max_mem(kMaxRuleMemory);
  options.set_log_errors(false);
  pattern_list out;
  for (const auto& rule : rules) {
    // An empty pattern would match every part.
    if (rule.empty()) continue;
    auto re = std::make_shared<const re2::RE2>(rule, options);
    if (re->ok()) {
      out.emplace_back(rule, std::move(re));
    } else {
      dropped.push_back({parameter_part, !literal, rule, re->error()});
      // The null entry keeps the rule's text in its place, so readers of the list must test the
      // pointer.
      out.emplace_back(rule, nullptr);
    }
  }
  return out;
}

CAntiSQLInjection::pattern_list CAntiSQLInjection::compile_patterns(const text_list& patterns,
                                                                    bool parameter_part,
                                                                    dropped_list& dropped) const {
  return compile(patterns, false, parameter_part, dropped);
}

CAntiSQLInjection::dropped_list CAntiSQLInjection::set_rules(bool active, const text_list& non_para_texts,
                                                             const text_list& non_para_patterns,
                                                             const text_list& para_texts,
                                                             const text_list& para_patterns) {
  dropped_list dropped;
  active_ = active;
  // All four calls append to dropped, so their order sets the order of the report.
  non_para_texts_ = std::make_shared<pattern_list>(compile(non_para_texts, true, false, dropped));
  non_para_patterns_ = std::make_shared<pattern_list>(compile(non_para_patterns, false, false, dropped));
  para_texts_ = std::make_shared<pattern_list>(compile(para_texts, true, true, dropped));
  para_patterns_ = std::make_shared<pattern_list>(compile(para_patterns, false, true, dropped));
  return dropped;
}

std::size_t CAntiSQLInjection::program_size() const {
  std::size_t n = 0;
  for (const auto& list : {non_para_texts_, non_para_patterns_, para_texts_, para_patterns_})
    if (list)
      for (const auto& [rule, re] : *list)
        if (re) n += static_cast<std::size_t>(re->ProgramSize());
  return n;
}

void CAntiSQLInjection::read_rule_list(const boost::property_tree::ptree& node, text_list& texts,
                                       text_list& patterns) {
  for (const auto& [name, child] : node) {
    const std::string& text = child.data();
    if (text.empty()) continue;
    // Names compare case-sensitively, so "ITEM" is passed over.
    if (name == "item")
      texts.push_back(text);
    else if (name == "item_regex")
      patterns.push_back(text);
  }
}
