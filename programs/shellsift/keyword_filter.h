#pragma once
// A pre-filter of a database's keywords and expressions, so that a file is
// matched line by line only against the rules that can hit it. Every rule
// gets texts of which at least one must occur in any line it hits (a plain
// keyword: itself; an expression: literal text that every match of it must
// contain, found by reading the pattern; none when the pattern is beyond
// that reading). One pass of a multi-text automaton over the file's bytes,
// ASCII case ignored, tells which of these texts occur anywhere in it; a
// rule none of whose texts occurs cannot hit any of its lines. The filter
// only skips work: the rules it lets through are matched exactly as before.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shellsift {

// Literal texts (ASCII lower case) of which every match of the Perl-syntax
// pattern contains at least one; nothing when the pattern cannot be read so.
std::optional<std::vector<std::string>> required_literals(std::string_view pattern);

// A pattern that opens with the comment "(?#file: t1|t2|...)" matches a line
// only in a file that holds one of those texts somewhere (ASCII case
// ignored): the sign of a line may lie elsewhere in its file, as the request
// input a dropped-in script later runs. The texts, folded; none without it.
std::vector<std::string> file_condition_texts(std::string_view pattern);

// A pattern that opens with the comment "(?#unless: t1|t2|...)" (alone or
// after its file condition) matches a line only in a file that holds none of
// those texts: the page that checks what it runs or saves says so elsewhere.
// The texts, folded; none without it.
std::vector<std::string> file_exclusion_texts(std::string_view pattern);


// ASCII lower case.
inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Finds which of a set of texts occur in a byte string, ASCII case ignored.
class MultiFinder {
 public:
  // Texts in folded form; an id is the index in the list.
  explicit MultiFinder(const std::vector<std::string>& texts);
  // found[id] is set for every text that occurs in bytes.
  void scan(std::string_view bytes, std::vector<char>& found) const;
  std::size_t size() const { return text_count_; }

  // The lines of bytes (as util_read_lines splits a file) in order, each
  // with the marks of the texts it holds and their ids: on_line(line, found,
  // ids) for every line when every_line, else only for lines that hold one of
  // the texts; on_line returns true to stop.
  template <class OnLine>
  void scan_lines(std::string_view bytes, bool every_line, OnLine&& on_line) const {
    with_table([&](const auto* table) {
      std::vector<char> found(text_count_, 0);
      std::vector<std::int32_t> touched;
      std::size_t at = 0;
      while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t s = 0;
        for (unsigned char b : line) {
          s = static_cast<std::size_t>(table[s * classes_ + class_of_[b]]);
          for (std::int32_t id : out_[s])
            if (!found[id]) {
              found[id] = 1;
              touched.push_back(id);
            }
        }
        const bool any = !touched.empty();
        if ((any || every_line) && on_line(line, found, touched)) return;
        for (std::int32_t id : touched) found[id] = 0;
        touched.clear();
        at = next;
      }
    });
  }

 private:
  std::size_t text_count_ = 0;
  std::array<std::uint8_t, 256> class_of_{};
  // Up to this many states the table is of 16-bit cells.
  static constexpr std::size_t kMaxShortStates = 0xFFFF;
  template <class Cell>
  void build(std::vector<Cell>& next, const std::vector<std::string>& texts, std::size_t most_states);
  // use(table) with the table there is: table[state * classes_ + class].
  template <class Use>
  void with_table(Use&& use) const {
    if (next32_.empty())
      use(next16_.data());
    else
      use(next32_.data());
  }

  std::size_t classes_ = 1;
  std::vector<std::uint16_t> next16_;
  std::vector<std::int32_t> next32_;
  // Texts ending at each state (its own and those of its suffix states).
  std::vector<std::vector<std::int32_t>> out_;
};

class KeywordFilter {
 public:
  struct Rule {
    // Texts of which one must occur; empty: the rule is always matched.
    std::vector<std::int32_t> text_ids;
    std::vector<std::string> texts;
    // Further sets of which one text each must occur as well.
    std::vector<std::vector<std::int32_t>> also_ids;

    // Whether a line (or file) marked so can hold a hit of the rule.
    bool holds(const std::vector<char>& found) const {
      if (text_ids.empty()) return true;
      auto any = [&](const std::vector<std::int32_t>& ids) {
        for (auto id : ids)
          if (found[id]) return true;
        return false;
      };
      if (!any(text_ids)) return false;
      for (const auto& ids : also_ids)
        if (!any(ids)) return false;
      return true;
    }
  };
  // Rules in the order of the two maps: the plain keywords, then the expressions.
  KeywordFilter(const std::vector<std::string>& plain, const std::vector<std::string>& patterns);

  // The rules (plain keywords first, then expressions, counted on) that a
  // line holding the given texts can hit, in that order: those of each text,
  // and those that need none. A line is matched against these alone, not
  // against every rule of the database.
  void rules_of(const std::vector<std::int32_t>& text_ids, std::vector<std::int32_t>& rules) const;

  // Which rules can hit some line of the file: for the plain keywords and the
  // expressions, in map order.
  void candidates(std::string_view file, std::vector<char>& plain, std::vector<char>& patterns) const;
  const Rule& plain_rule(std::size_t i) const { return plain_[i]; }
  const Rule& pattern_rule(std::size_t i) const { return patterns_[i]; }
  const MultiFinder& finder() const { return finder_; }

 private:
  std::vector<Rule> plain_;
  std::vector<Rule> patterns_;
  std::vector<std::string> texts_;
  MultiFinder finder_;
  // For each text, the rules that name it among the texts one of which they need.
  std::vector<std::vector<std::int32_t>> rules_of_text_;
  std::vector<std::int32_t> rules_of_none_;
};

}  // namespace vorn::shellsift
