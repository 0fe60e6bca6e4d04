#include "keyword_filter.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <map>

namespace vorn::shellsift {

namespace {

// Texts of which one must occur.
using Requirement = std::vector<std::string>;

// Reads a Perl-syntax pattern far enough to name literal text that every
// match must contain. Anything it does not know for certain makes the
// pattern unreadable (fail), never a wrong requirement.
class PatternReader {
 public:
  explicit PatternReader(std::string_view p) : p_(p) {}

  std::optional<Requirement> read() {
    auto r = alternation();
    if (fail_ || i_ != p_.size()) return std::nullopt;
    return r;
  }

  // After read(): every requirement of the pattern's own sequence (each one
  // holds of any match); empty when the pattern has more than one branch.
  const std::vector<Requirement>& all_of() const { return top_needs_; }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  unsigned char peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? static_cast<unsigned char>(p_[i_ + ahead]) : 0;
  }

  std::optional<Requirement> alternation() {
    std::vector<std::optional<Requirement>> branches;
    branches.push_back(sequence());
    bool exact = seq_exact_;
    while (!fail_ && !at_end() && peek() == '|') {
      ++i_;
      branches.push_back(sequence());
      exact = exact && seq_exact_;
    }
    exact_ = exact;
    if (depth_ == 0 && branches.size() > 1) top_needs_.clear();
    Requirement all;
    for (auto& b : branches) {
      if (!b) return std::nullopt;
      all.insert(all.end(), b->begin(), b->end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  enum class Atom { literal, other, group };

  std::optional<Requirement> sequence() {
    std::vector<Requirement> needs;
    std::string run;
    bool exact = true;
    auto flush = [&] {
      if (!run.empty()) needs.push_back({run});
      run.clear();
    };
    while (!fail_ && !at_end() && peek() != '|' && peek() != ')') {
      Atom kind = Atom::other;
      unsigned char lit = 0;
      std::optional<Requirement> group_need;
      const unsigned char c = peek();
      if (c == '\\') {
        const unsigned char d = peek(1);
        if (i_ + 1 >= p_.size()) return fail();
        if (std::isalnum(d)) {
          // Classes, zero-width escapes of one letter and a back-reference of
          // one digit (text of its own, as a class is); any other escape
          // (hex, octal, \Q, properties ...) is not read.
          static const std::string_view kSingle = "dDwWsSbBAzZGnrtfhvHV";
          const bool back_reference = d >= '1' && d <= '9' && !std::isdigit(peek(2));
          if (!back_reference && kSingle.find(static_cast<char>(d)) == std::string_view::npos) return fail();
        } else if (d == '<' || d == '>' || d == '`' || d == '\'') {
          // Word start and end, buffer start and end: zero-width, no text.
        } else if (d < 0x80) {
          kind = Atom::literal;
          lit = d;
        }
        i_ += 2;
      } else if (c == '.' || c == '^' || c == '$') {
        ++i_;
      } else if (c == '[') {
        if (!skip_class()) return fail();
      } else if (c == '(') {
        bool zero_width = false;
        if (!group(group_need, zero_width)) return fail();
        kind = zero_width ? Atom::other : Atom::group;
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        return fail();
      } else {
        if (c >= 0x20 && c < 0x80) {
          kind = Atom::literal;
          lit = c;
        }
        ++i_;
      }
      const bool group_exact = kind == Atom::group && exact_;
      bool quantified = false, optional = false;
      if (!quantifier(quantified, optional)) return fail();
      if (kind != Atom::literal || quantified) exact = false;
      switch (kind) {
        case Atom::literal:
          if (!quantified) {
            run += static_cast<char>(fold(lit));
          } else if (optional) {
            flush();
          } else {
            run += static_cast<char>(fold(lit));
            flush();
          }
          break;
        case Atom::other:
          flush();
          break;
        case Atom::group:
          if (!quantified && group_exact && group_need && !run.empty() && group_need->size() <= kMaxJoined) {
            // Text right before a group of plain alternatives joins each of them.
            Requirement joined;
            for (const auto& t : *group_need) joined.push_back(run + t);
            run.clear();
            needs.push_back(std::move(joined));
            break;
          }
          flush();
          if (!optional && group_need) needs.push_back(*group_need);
          break;
      }
    }
    flush();
    seq_exact_ = exact && needs.size() == 1;
    if (depth_ == 0) top_needs_ = needs;
    if (fail_ || needs.empty()) return std::nullopt;
    // The requirement whose shortest text is longest says the most.
    auto shortest = [](const Requirement& r) {
      std::size_t n = r.front().size();
      for (auto& t : r) n = std::min(n, t.size());
      return n;
    };
    return *std::max_element(needs.begin(), needs.end(), [&](const Requirement& a, const Requirement& b) {
      return shortest(a) != shortest(b) ? shortest(a) < shortest(b) : a.size() > b.size();
    });
  }

  // After an atom: *, +, ?, {n}, {n,}, {n,m}, each perhaps lazy or possessive.
  bool quantifier(bool& quantified, bool& optional) {
    if (at_end()) return true;
    const unsigned char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      quantified = true;
      optional = c != '+';
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      std::size_t digits = 0;
      std::uint64_t min = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) && digits < 9) {
        min = min * 10 + (p_[j] - '0');
        ++j;
        ++digits;
      }
      if (digits == 0) return false;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      i_ = j + 1;
      quantified = true;
      optional = min == 0;
    } else {
      return true;
    }
    if (!at_end() && (peek() == '?' || peek() == '+')) ++i_;
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) return false;
    return true;
  }

  bool skip_class() {
    ++i_;  // '['
    if (peek() == '^') ++i_;
    if (peek() == ']') ++i_;
    while (!at_end()) {
      const unsigned char c = peek();
      if (c == '\\') {
        i_ += 2;
      } else if (c == '[' && (peek(1) == ':' || peek(1) == '.' || peek(1) == '=')) {
        const char close[] = {static_cast<char>(peek(1)), ']', 0};
        const auto end = p_.find(close, i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else if (c == ']') {
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // A group at '('; its requirement when it has one. Look-arounds, comments
  // and inline flags match no text (zero_width).
  bool group(std::optional<Requirement>& need, bool& zero_width) {
    ++i_;  // '('
    if (peek() == '?') {
      const unsigned char d = peek(1);
      if (d == '#') {
        const auto end = p_.find(')', i_);
        if (end == std::string_view::npos) return false;
        i_ = end + 1;
        zero_width = true;
        return true;
      }
      if (d == '=' || d == '!' || (d == '<' && (peek(2) == '=' || peek(2) == '!'))) {
        i_ += d == '<' ? 3 : 2;
        ++depth_;
        alternation();
        --depth_;
        zero_width = true;
        return close_group();
      }
      if (d == ':' || d == '>' || d == '|') {
        i_ += 2;
      } else if (d == '<' || d == 'P' || d == '\'') {
        const char end_mark = d == '\'' ? '\'' : '>';
        if (d == 'P' && peek(2) != '<') return false;
        const auto end = p_.find(end_mark, i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 1;
      } else if (std::isalpha(d) || d == '-') {
        std::size_t j = i_ + 1;
        while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) {
          // Free-spacing mode gives blanks and '#' another meaning.
          if (p_[j] == 'x') return false;
          ++j;
        }
        if (j >= p_.size()) return false;
        if (p_[j] == ')') {
          i_ = j + 1;
          zero_width = true;
          return true;
        }
        if (p_[j] != ':') return false;
        i_ = j + 1;
      } else {
        return false;
      }
    }
    ++depth_;
    need = alternation();
    --depth_;
    return close_group();
  }

  bool close_group() {
    if (fail_ || at_end() || peek() != ')') return false;
    ++i_;
    return true;
  }

  std::optional<Requirement> fail() {
    fail_ = true;
    return std::nullopt;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool fail_ = false;
  int depth_ = 0;
  // The last sequence, or alternation, lists exactly the texts it matches.
  bool seq_exact_ = false;
  bool exact_ = false;
  static constexpr std::size_t kMaxJoined = 32;
  std::vector<Requirement> top_needs_;
};

std::string folded(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> required_literals(std::string_view pattern) {
  return PatternReader(pattern).read();
}

namespace {

// The texts of the comment "(?#<name>: t1|t2|...)" among those that open the
// pattern, folded; none without it.
std::vector<std::string> opening_comment_texts(std::string_view pattern, std::string_view name) {
  std::vector<std::string> texts;
  while (pattern.substr(0, 3) == "(?#") {
    const auto end = pattern.find(')');
    if (end == std::string_view::npos) return texts;
    std::string_view body = pattern.substr(3, end - 3);
    pattern.remove_prefix(end + 1);
    if (body.substr(0, name.size()) != name || body.substr(name.size(), 1) != ":") continue;
    std::string_view list = body.substr(name.size() + 1);
    while (!list.empty()) {
      const auto bar = list.find('|');
      std::string_view t = list.substr(0, bar);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (!t.empty()) texts.push_back(folded(t));
      if (bar == std::string_view::npos) break;
      list.remove_prefix(bar + 1);
    }
    return texts;
  }
  return texts;
}

}  // namespace

std::vector<std::string> file_condition_texts(std::string_view pattern) {
  return opening_comment_texts(pattern, "file");
}

std::vector<std::string> file_exclusion_texts(std::string_view pattern) {
  return opening_comment_texts(pattern, "unless");
}

MultiFinder::MultiFinder(const std::vector<std::string>& texts) : text_count_(texts.size()) {
  // Only the bytes the texts use get a class of their own; all others share 0.
  std::array<std::uint8_t, 256> folded_class{};
  for (const auto& t : texts)
    for (unsigned char c : t)
      if (!folded_class[c]) folded_class[c] = static_cast<std::uint8_t>(classes_++);
  for (int b = 0; b < 256; ++b) class_of_[b] = folded_class[fold(static_cast<unsigned char>(b))];

  // Room for the most states the texts can make, reserved whole: the table
  // then never moves, and the pages it does not use are never touched. Its
  // pages are most of what loading a database touches, so the table is of
  // 16-bit cells whenever the states fit.
  std::size_t most_states = 1;
  for (const auto& t : texts) most_states += t.size();
  out_.reserve(most_states);
  out_.assign(1, {});
  if (most_states <= kMaxShortStates)
    build(next16_, texts, most_states);
  else
    build(next32_, texts, most_states);
}

// The trie is built in the transition table itself (the cell's largest value:
// no edge yet), and the failure links then fill each row breadth first: one
// table, no copy.
template <class Cell>
void MultiFinder::build(std::vector<Cell>& next, const std::vector<std::string>& texts, std::size_t most_states) {
  constexpr Cell kNone = std::numeric_limits<Cell>::max();
  next.reserve(most_states * classes_);
  next.assign(classes_, kNone);
  for (std::size_t id = 0; id < texts.size(); ++id) {
    std::size_t s = 0;
    for (unsigned char c : texts[id]) {
      const std::size_t slot = s * classes_ + class_of_[c];
      if (next[slot] == kNone) {
        next[slot] = static_cast<Cell>(out_.size());
        out_.emplace_back();
        next.resize(next.size() + classes_, kNone);
      }
      s = static_cast<std::size_t>(next[slot]);
    }
    out_[s].push_back(static_cast<std::int32_t>(id));
  }
  std::vector<Cell> fail(out_.size(), 0);
  std::deque<Cell> queue;
  for (std::size_t x = 0; x < classes_; ++x) {
    if (next[x] != kNone) {
      queue.push_back(next[x]);
    } else {
      next[x] = 0;
    }
  }
  while (!queue.empty()) {
    const Cell s = queue.front();
    queue.pop_front();
    Cell* row = &next[static_cast<std::size_t>(s) * classes_];
    const Cell* fail_row = &next[static_cast<std::size_t>(fail[s]) * classes_];
    for (std::size_t x = 0; x < classes_; ++x) {
      const Cell c = row[x];
      if (c != kNone) {
        fail[c] = fail_row[x];
        out_[c].insert(out_[c].end(), out_[fail[c]].begin(), out_[fail[c]].end());
        queue.push_back(c);
      } else {
        row[x] = fail_row[x];
      }
    }
  }
}

void MultiFinder::scan(std::string_view bytes, std::vector<char>& found) const {
  found.assign(text_count_, 0);
  if (text_count_ == 0) return;
  std::vector<char> seen(out_.size(), 0);
  with_table([&](const auto* next) {
    std::size_t s = 0;
    for (unsigned char b : bytes) {
      s = static_cast<std::size_t>(next[s * classes_ + class_of_[b]]);
      if (!out_[s].empty() && !seen[s]) {
        seen[s] = 1;
        for (std::int32_t id : out_[s]) found[id] = 1;
      }
    }
  });
}

namespace {
std::vector<std::string> filter_texts(const std::vector<std::string>& plain, const std::vector<std::string>& patterns,
                                      std::vector<KeywordFilter::Rule>& plain_rules,
                                      std::vector<KeywordFilter::Rule>& pattern_rules) {
  std::map<std::string, std::int32_t> ids;
  std::vector<std::string> texts;
  auto add = [&](KeywordFilter::Rule& rule, const std::string& text) {
    auto [it, fresh] = ids.emplace(text, static_cast<std::int32_t>(texts.size()));
    if (fresh) texts.push_back(text);
    rule.text_ids.push_back(it->second);
    rule.texts.push_back(text);
  };
  for (const auto& k : plain) {
    KeywordFilter::Rule rule;
    if (!k.empty()) add(rule, folded(k));
    plain_rules.push_back(std::move(rule));
  }
  std::vector<std::vector<std::vector<std::string>>> further(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    KeywordFilter::Rule rule;
    PatternReader reader(patterns[i]);
    if (auto lits = reader.read()) {
      for (const auto& t : *lits) add(rule, t);
      for (auto need : reader.all_of()) {
        std::sort(need.begin(), need.end());
        need.erase(std::unique(need.begin(), need.end()), need.end());
        if (need != *lits) further[i].push_back(std::move(need));
      }
    }
    pattern_rules.push_back(std::move(rule));
  }
  // The pattern's other requirements narrow the lines further. A text
  // shorter than three bytes would mark nearly every line, unless another
  // rule has the finder look for it anyway: then it costs nothing more.
  for (std::size_t i = 0; i < patterns.size(); ++i)
    for (const auto& need : further[i]) {
      if (std::any_of(need.begin(), need.end(), [&](const std::string& t) { return t.size() < 3 && !ids.count(t); }))
        continue;
      std::vector<std::int32_t> set;
      for (const auto& t : need) {
        auto [it, fresh] = ids.emplace(t, static_cast<std::int32_t>(texts.size()));
        if (fresh) texts.push_back(t);
        set.push_back(it->second);
      }
      pattern_rules[i].also_ids.push_back(std::move(set));
    }
  return texts;
}
}  // namespace

KeywordFilter::KeywordFilter(const std::vector<std::string>& plain, const std::vector<std::string>& patterns)
    : texts_(filter_texts(plain, patterns, plain_, patterns_)), finder_(texts_), rules_of_text_(texts_.size()) {
  std::int32_t n = 0;
  for (const auto* rules : {&plain_, &patterns_})
    for (const auto& r : *rules) {
      if (r.text_ids.empty()) rules_of_none_.push_back(n);
      for (auto id : r.text_ids)
        if (rules_of_text_[id].empty() || rules_of_text_[id].back() != n) rules_of_text_[id].push_back(n);
      ++n;
    }
}

void KeywordFilter::rules_of(const std::vector<std::int32_t>& text_ids, std::vector<std::int32_t>& rules) const {
  rules = rules_of_none_;
  for (auto id : text_ids) rules.insert(rules.end(), rules_of_text_[id].begin(), rules_of_text_[id].end());
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

void KeywordFilter::candidates(std::string_view file, std::vector<char>& plain, std::vector<char>& patterns) const {
  std::vector<char> found;
  finder_.scan(file, found);
  auto pass = [&](const Rule& r) { return r.holds(found); };
  plain.resize(plain_.size());
  for (std::size_t i = 0; i < plain_.size(); ++i) plain[i] = pass(plain_[i]);
  patterns.resize(patterns_.size());
  for (std::size_t i = 0; i < patterns_.size(); ++i) patterns[i] = pass(patterns_[i]);
}

}  // namespace vorn::shellsift
