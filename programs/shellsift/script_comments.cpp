#include "script_comments.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace vorn::shellsift {

namespace {

constexpr std::size_t npos = std::string_view::npos;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds word (lower case) at i, ASCII case ignored.
bool word_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from = 0) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i)
    if (word_at(s, i, word)) return i;
  return npos;
}

class Blanker {
 public:
  explicit Blanker(std::string_view in) : in_(in) {}
  std::string_view in() const { return in_; }
  // Blanks [from, to) but its line ends.
  void blank(std::size_t from, std::size_t to) {
    if (from >= to) return;
    if (out_.empty()) out_.assign(in_);
    char* o = out_.data();
    for (std::size_t i = from; i < to; ++i) o[i] = o[i] == '\n' || o[i] == '\r' ? o[i] : ' ';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string_view in_;
  std::string out_;
};

// The end of a line comment from i: the line's end, or where the block's
// closing tag (end_tag: "?>" or "%>"; none where code runs to the end of its
// span) starts.
std::size_t line_comment_end(std::string_view s, std::size_t i, std::string_view end_tag) {
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n' || c == '\r') return i;
    if (!end_tag.empty() && c == end_tag[0] && i + 1 < s.size() && s[i + 1] == end_tag[1]) return i;
  }
  return i;
}

// The bytes at which PHP's reading changes: everything else is skipped
// a byte at a time without further tests.
struct PhpStops {
  bool at[256] = {};
  PhpStops() {
    for (unsigned char c : std::string_view("?'\"`<#/")) at[c] = true;
  }
};
const PhpStops kPhpStops;

// Past a string that opens at i with quote; a backslash escapes the next
// byte where escapes count, a doubled quote stands for one where doubled
// counts. A block tag ("%>") ends a page's string too: the page is cut into
// blocks before any string is read. An open string runs to the end.
std::size_t past_string(std::string_view s, std::size_t i, char quote, bool escapes, bool doubled,
                        std::string_view block_end) {
  for (++i; i < s.size(); ++i) {
    if (!block_end.empty() && s[i] == block_end[0] && i + 1 < s.size() && s[i + 1] == block_end[1]) return i;
    if (escapes && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (doubled && i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

// Past PHP's heredoc or nowdoc that opens at i ("<<<"): the line after its
// closing label; at i + 3 when it is none.
std::size_t past_heredoc(std::string_view s, std::size_t i) {
  std::size_t j = i + 3;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  const char quote = j < s.size() && (s[j] == '\'' || s[j] == '"') ? s[j] : 0;
  if (quote) ++j;
  const std::size_t label_at = j;
  while (j < s.size() && name_char(s[j])) ++j;
  if (j == label_at || (label_at < s.size() && s[label_at] >= '0' && s[label_at] <= '9')) return i + 3;
  const std::string_view label = s.substr(label_at, j - label_at);
  if (quote) {
    if (j >= s.size() || s[j] != quote) return i + 3;
    ++j;
  }
  if (j >= s.size() || (s[j] != '\n' && s[j] != '\r')) return i + 3;
  // The closing label starts a line (after blanks since PHP 7.3) and no name goes on after it.
  for (std::size_t line = s.find('\n', j); line != npos; line = s.find('\n', line + 1)) {
    std::size_t k = line + 1;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (s.compare(k, label.size(), label) == 0 && (k + label.size() == s.size() || !name_char(s[k + label.size()])))
      return k + label.size();
  }
  return s.size();  // an open heredoc runs to the end
}

// PHP inside <?php ... ?> (and <?= and <?), from i: past its "?>".
std::size_t php_code(Blanker& b, std::size_t i) {
  const std::string_view s = b.in();
  while (i < s.size()) {
    if (!kPhpStops.at[static_cast<unsigned char>(s[i])]) {
      ++i;
      continue;
    }
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : 0;
    if (c == '?' && next == '>') return i + 2;
    if (c == '\'' || c == '"' || c == '`') {
      i = past_string(s, i, c, true, false, {});
    } else if (c == '<' && s.compare(i, 3, "<<<") == 0) {
      i = past_heredoc(s, i);
    } else if ((c == '#' && next != '[') || (c == '/' && next == '/')) {
      const std::size_t end = line_comment_end(s, i, "?>");
      b.blank(i, end);
      i = end;
    } else if (c == '/' && next == '*') {
      // A comment left open is kept: PHP would end the script there, and a
      // reading that went wrong before it must not hide what follows.
      const std::size_t end = s.find("*/", i + 2);
      if (end == npos) return s.size();
      b.blank(i, end + 2);
      i = end + 2;
    } else {
      ++i;
    }
  }
  return i;
}

void blank_php(Blanker& b) {
  const std::string_view s = b.in();
  std::size_t i = 0;
  while ((i = s.find("<?", i)) != npos) {
    i += 2;
    if (word_at(s, i, "xml")) continue;
    if (word_at(s, i, "php"))
      i += 3;
    else if (i < s.size() && s[i] == '=')
      ++i;
    i = php_code(b, i);
  }
}

// Whether REM at i opens a VBScript comment: a statement's first word.
bool rem_at(std::string_view s, std::size_t i, std::size_t block_start) {
  if (!word_at(s, i, "rem")) return false;
  if (i + 3 < s.size() && name_char(s[i + 3])) return false;
  std::size_t k = i;
  while (k > block_start && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
  return k == block_start || s[k - 1] == '\n' || s[k - 1] == '\r' || s[k - 1] == ':';
}

// Code of a page's language from i up to end: inside <% ... %> (block_end
// "%>"), where it stops at the block's "%>"; in a server script block or a
// handler's or code file's body (block_end empty), where it runs to end.
std::size_t page_code(Blanker& b, std::size_t i, bool vb, std::string_view block_end = "%>",
                      std::size_t end = npos) {
  const std::string_view s = b.in().substr(0, end);
  const std::size_t start = i;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : 0;
    if (!block_end.empty() && c == '%' && next == '>') return i;
    if (vb) {
      if (c == '"') {
        i = past_string(s, i, '"', false, true, block_end);
      } else if (c == '\'' || rem_at(s, i, start)) {
        const std::size_t end = line_comment_end(s, i, block_end);
        b.blank(i, end);
        i = end;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '@' && next == '"') {
      i = past_string(s, i + 1, '"', false, true, block_end);  // C#'s verbatim string
    } else if (c == '"' || c == '\'') {
      i = past_string(s, i, c, true, false, block_end);
    } else if (c == '/' && next == '/') {
      const std::size_t end = line_comment_end(s, i, block_end);
      b.blank(i, end);
      i = end;
    } else if (c == '/' && next == '*') {
      const std::size_t close = s.find("*/", i + 2);
      const std::size_t block = block_end.empty() ? npos : s.find(block_end, i + 2);
      if (close == npos || (block != npos && block < close)) {
        i += 2;  // open in this block: kept
        continue;
      }
      b.blank(i, close + 2);
      i = close + 2;
    } else {
      ++i;
    }
  }
  return i;
}

// Whether the attributes of a tag (between its name and its ">") say
// runat="server", quoted or not.
bool runs_at_server(std::string_view attrs) {
  const std::size_t at = find_ci(attrs, "runat");
  if (at == npos) return false;
  std::size_t k = at + 5;
  while (k < attrs.size() && (attrs[k] == ' ' || attrs[k] == '\t' || attrs[k] == '=' || attrs[k] == '"' ||
                              attrs[k] == '\''))
    ++k;
  return word_at(attrs, k, "server");
}

// Server script blocks (<script runat="server"> ... </script>): code of the
// language their tag names, else of the page's, up to the closing tag, which
// ends the block whatever the code holds. A browser's script is text, and so
// is a tag inside a <% ... %> block (blocks: their starts and ends, in order).
void blank_script_blocks(Blanker& b, bool vb, const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
  const std::string_view s = b.in();
  auto in_block = [&](std::size_t at) {
    auto after = std::upper_bound(blocks.begin(), blocks.end(), at,
                                  [](std::size_t x, const auto& block) { return x < block.first; });
    return after != blocks.begin() && at < std::prev(after)->second;
  };
  for (std::size_t i = find_ci(s, "<script"); i != npos; i = find_ci(s, "<script", i + 7)) {
    if ((i + 7 < s.size() && name_char(s[i + 7])) || in_block(i)) continue;
    const std::size_t tag_end = s.find('>', i + 7);
    if (tag_end == npos) return;
    const std::string_view attrs = s.substr(i + 7, tag_end - (i + 7));
    if (!runs_at_server(attrs)) continue;
    bool block_vb = vb;
    if (const std::size_t at = find_ci(attrs, "language"); at != npos) {
      std::size_t k = at + 8;
      while (k < attrs.size() && (attrs[k] == ' ' || attrs[k] == '=' || attrs[k] == '"' || attrs[k] == '\''))
        ++k;
      block_vb = word_at(attrs, k, "vb");
    }
    const std::size_t close = find_ci(s, "</script", tag_end + 1);
    page_code(b, tag_end + 1, block_vb, {}, close);
    if (close == npos) return;
    i = close;
  }
}

// A page's <% ... %> blocks and, where script_blocks, its server script
// blocks (a JSP's <script> tag is text whatever it says: its blocks run
// inside it).
void blank_page(Blanker& b, bool vb, bool server_comments, bool script_blocks) {
  const std::string_view s = b.in();
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::size_t i = 0;
  while ((i = s.find("<%", i)) != npos) {
    const std::size_t from = i;
    if (server_comments && s.compare(i, 4, "<%--") == 0) {
      const std::size_t end = s.find("--%>", i + 4);
      if (end == npos) break;  // left open: kept
      b.blank(i, end + 4);
      i = end + 4;
    } else {
      i = page_code(b, i + 2, vb);
      if (i < s.size()) i += 2;
    }
    blocks.emplace_back(from, i);
  }
  if (script_blocks) blank_script_blocks(b, vb, blocks);
}

// A handler or service (.ashx, .asmx): its directive, then code to the end.
void blank_handler(Blanker& b, bool vb) {
  const std::string_view s = b.in();
  const std::size_t directive = s.find("<%@");
  const std::size_t end = directive == npos ? npos : s.find("%>", directive + 3);
  if (end == npos) {
    blank_page(b, vb, true, true);
    return;
  }
  page_code(b, end + 2, vb, {});
}

// The language a page's directive names (<%@ Page Language="C#" %>,
// <%@ LANGUAGE=JScript %>): "vb", "c" or empty when none.
std::string_view directive_language(std::string_view bytes) {
  for (std::size_t i = bytes.find("<%@"); i != npos; i = bytes.find("<%@", i + 3)) {
    const std::size_t end = bytes.find("%>", i);
    const std::string_view d = bytes.substr(i, end == npos ? npos : end - i);
    const std::size_t at = find_ci(d, "language");
    if (at == npos) continue;
    std::size_t k = at + 8;
    while (k < d.size() && (d[k] == ' ' || d[k] == '\t' || d[k] == '=' || d[k] == '"' || d[k] == '\''))
      ++k;
    if (word_at(d, k, "vb")) return "vb";
    return "c";
  }
  return {};
}

}  // namespace

ScriptLanguage script_language(std::string_view file_name, std::string_view bytes) {
  const std::size_t dot = file_name.rfind('.');
  const std::size_t slash = file_name.find_last_of("/\\");
  std::string ext;
  if (dot != npos && (slash == npos || dot > slash))
    for (char c : file_name.substr(dot + 1)) ext += lower(c);
  if (ext == "php" || ext == "php3" || ext == "php4" || ext == "php5" || ext == "php7" || ext == "php8" ||
      ext == "phtml" || ext == "pht" || ext == "phar" || ext == "inc")
    return ScriptLanguage::php;
  if (ext == "jsp" || ext == "jspx" || ext == "jspf") return ScriptLanguage::java;
  if (ext == "asp" || ext == "asa") return directive_language(bytes) == "c" ? ScriptLanguage::jscript : ScriptLanguage::vb;
  if (ext == "aspx" || ext == "ascx" || ext == "asax" || ext == "master")
    return directive_language(bytes) == "vb" ? ScriptLanguage::asp_vb : ScriptLanguage::asp_c;
  if (ext == "ashx" || ext == "asmx")
    return directive_language(bytes) == "vb" ? ScriptLanguage::handler_vb : ScriptLanguage::handler_c;
  if (ext == "cs") return ScriptLanguage::code_c;
  if (ext == "vb") return ScriptLanguage::code_vb;
  if (find_ci(bytes, "<?php") != npos) return ScriptLanguage::php;
  return ScriptLanguage::none;
}

std::string blank_comments(std::string_view bytes, ScriptLanguage lang) {
  Blanker b(bytes);
  switch (lang) {
    case ScriptLanguage::none:
      break;
    case ScriptLanguage::php:
      blank_php(b);
      break;
    case ScriptLanguage::java:
      blank_page(b, false, true, false);
      break;
    case ScriptLanguage::asp_c:
      blank_page(b, false, true, true);
      break;
    case ScriptLanguage::jscript:
      blank_page(b, false, false, true);
      break;
    case ScriptLanguage::vb:
      blank_page(b, true, false, true);
      break;
    case ScriptLanguage::asp_vb:
      blank_page(b, true, true, true);
      break;
    case ScriptLanguage::handler_c:
    case ScriptLanguage::handler_vb:
      blank_handler(b, lang == ScriptLanguage::handler_vb);
      break;
    case ScriptLanguage::code_c:
    case ScriptLanguage::code_vb:
      page_code(b, 0, lang == ScriptLanguage::code_vb, {});
      break;
  }
  return b.take();
}

}  // namespace vorn::shellsift
